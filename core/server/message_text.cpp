#include "core/server/message_text.hpp"

#include "core/utils/json_limits.hpp"

namespace wek {

std::string toMessageText(const nlohmann::json& message) {
    return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void appendStringText(std::string& out, const std::string& value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f || c == '"' || c == '\\') {
            out += toMessageText(value);
            return;
        }
    }
    out += '"';
    out += value;
    out += '"';
}

namespace {

// A recursive check of one value at text[at..]; it advances `at` past the value. Every case it is
// unsure of fails, which only costs the caller a parse.
class MessageTextCheck {
public:
    explicit MessageTextCheck(std::string_view text) : text_(text) {}

    bool whole() {
        if (text_.empty() || (text_.front() != '{' && text_.front() != '[')) return false;
        return value(0) && at_ == text_.size();
    }

private:
    bool value(std::size_t depth) {
        if (at_ >= text_.size()) return false;
        switch (text_[at_]) {
            case '{': return object(depth + 1);
            case '[': return array(depth + 1);
            case '"': return string(nullptr);
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return word("null");
            default: return integer();
        }
    }

    bool object(std::size_t depth) {
        if (depth > utils::kMaxJsonDepth) return false;
        ++at_;
        if (take('}')) return true;
        std::string_view previous;
        bool first = true;
        do {
            std::string_view key;
            if (!string(&key) || !take(':')) return false;
            // The tree keeps its keys in ascending byte order, one of each.
            if (!first && !(previous < key)) return false;
            previous = key;
            first = false;
            if (!value(depth)) return false;
        } while (take(','));
        return take('}');
    }

    bool array(std::size_t depth) {
        if (depth > utils::kMaxJsonDepth) return false;
        ++at_;
        if (take(']')) return true;
        do {
            if (!value(depth)) return false;
        } while (take(','));
        return take(']');
    }

    // A key (`key` set) must need no escape, so that its text sorts as its value does.
    bool string(std::string_view* key) {
        if (!take('"')) return false;
        const std::size_t start = at_;
        while (at_ < text_.size()) {
            const char c = text_[at_];
            const auto byte = static_cast<unsigned char>(c);
            if (c == '"') {
                if (key != nullptr) *key = text_.substr(start, at_ - start);
                ++at_;
                return true;
            }
            if (byte < 0x20 || byte >= 0x7f) return false;
            if (c == '\\') {
                if (key != nullptr || ++at_ >= text_.size()) return false;
                switch (text_[at_]) {
                    case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't': break;
                    default: return false;  // the slash and hex escapes are written otherwise, or may be
                }
            }
            ++at_;
        }
        return false;
    }

    // Integers only, as written: no "-0", no leading zero, and few enough digits to stay integers.
    bool integer() {
        const std::size_t start = at_;
        take('-');
        const std::size_t digits = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
        const std::size_t n = at_ - digits;
        if (n == 0 || n > 18) return false;
        if (text_[digits] == '0' && (n > 1 || digits != start)) return false;
        return true;
    }

    bool word(std::string_view w) {
        if (text_.substr(at_, w.size()) != w) return false;
        at_ += w.size();
        return true;
    }

    bool take(char c) {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

bool isMessageText(std::string_view text) { return MessageTextCheck(text).whole(); }

}  // namespace wek
