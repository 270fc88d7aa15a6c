#include "core/server/request_envelope.hpp"

#include "core/server/payload_params.hpp"
#include "core/utils/json_limits.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace wek {

namespace {

class PlainReader {
public:
    explicit PlainReader(std::string_view text) : text_(text) {}

    void skipSpace() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
            ++pos_;
    }
    bool take(char c) {
        skipSpace();
        if (pos_ >= text_.size() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    bool peek(char c) {
        skipSpace();
        return pos_ < text_.size() && text_[pos_] == c;
    }
    bool atEnd() {
        skipSpace();
        return pos_ == text_.size();
    }
    // A string of printable ASCII without quote or backslash: its text is its bytes.
    std::optional<std::string_view> plainString() {
        if (!take('"')) return std::nullopt;
        const std::size_t start = pos_;
        for (; pos_ < text_.size(); ++pos_) {
            const auto byte = static_cast<unsigned char>(text_[pos_]);
            if (byte == '"') return text_.substr(start, pos_++ - start);
            if (byte < 0x20 || byte >= 0x7f || byte == '\\') return std::nullopt;
        }
        return std::nullopt;
    }
    // An integer of at most 15 digits without sign on zero, leading zeros, fraction or exponent,
    // as the payload's text for it: the full parse's fixed notation with six decimals (exact,
    // every such number being a double). Anything after its digits but a separator fails there.
    std::optional<std::string> plainInteger() {
        skipSpace();
        const std::size_t start = pos_;
        if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
        const std::size_t digits = pos_;
        while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
        const std::size_t count = pos_ - digits;
        if (count == 0 || count > 15 || (text_[digits] == '0' && (count > 1 || digits != start))) return std::nullopt;
        std::string out(text_.substr(start, pos_ - start));
        out += ".000000";
        return out;
    }
    // { "name": "text", ... } with no name twice, each pair handed to add.
    template <typename Add>
    bool plainObject(Add&& add) {
        if (!take('{')) return false;
        if (take('}')) return true;
        do {
            const auto name = plainString();
            if (!name || !take(':') || !add(*name)) return false;
        } while (take(','));
        return take('}');
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<RequestEnvelope> readPlainEnvelope(std::string_view text) {
    PlainReader in(text);
    RequestEnvelope envelope;
    bool feature = false, operation = false, transactionId = false, payload = false;
    const auto textMember = [&in](bool& seen, std::string& into) {
        if (seen) return false;  // the full parse decides which of two wins
        seen = true;
        const auto value = in.plainString();
        if (!value) return false;
        into.assign(value->data(), value->size());
        return true;
    };
    std::string ignored;
    const bool plain = in.plainObject([&](std::string_view name) {
        if (name == "feature") return textMember(feature, envelope.feature);
        if (name == "operation") return textMember(operation, envelope.operation);
        if (name == "transactionId") return textMember(transactionId, envelope.transactionId);
        if (name == "payload") {
            if (payload || !in.peek('{')) return false;
            payload = true;
            return in.plainObject([&](std::string_view key) {
                if (in.peek('"')) {
                    const auto value = in.plainString();
                    return value && envelope.params.emplace(std::string(key), std::string(*value)).second;
                }
                auto number = in.plainInteger();
                return number && envelope.params.emplace(std::string(key), std::move(*number)).second;
            });
        }
        // Any other member is ignored by the full parse too, but only a plain one is known to
        // leave the rest as it reads; a second one of the same name is harmless.
        return in.plainString().has_value();
    });
    if (!plain || !in.atEnd() || !feature || !operation) return std::nullopt;
    return envelope;
}

std::optional<RequestEnvelope> readFullEnvelope(std::string_view text) {
    const nlohmann::json request = utils::parseJsonLimitedOrDiscarded(text);
    if (!request.is_object()) return std::nullopt;
    const auto feature = request.find("feature");
    const auto operation = request.find("operation");
    const auto transactionId = request.find("transactionId");
    if (feature == request.end() || operation == request.end() || !feature->is_string() || !operation->is_string() ||
        (transactionId != request.end() && !transactionId->is_string()))
        return std::nullopt;
    return RequestEnvelope{feature->get<std::string>(), operation->get<std::string>(),
                           transactionId == request.end() ? std::string() : transactionId->get<std::string>(),
                           extractPayloadParams(request, {})};
}

}  // namespace wek
