/*
 * Converts packets to JSON and back. A packet becomes an object holding the index of its variant
 * alternative as "type" and its content as "value"; the index is needed because JSON alone cannot
 * tell, say, a vector of int32_t from one of double. Two templates recurse through vectors and
 * string-keyed maps in step with the C++ type, and pass std::any elements to anyToJson and
 * anyFromJson, which decide by the type found at run time. Reading throws std::invalid_argument
 * when the JSON does not fit the expected type.
 */
#include "core/nodes/packet_json.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace wek::nodes {

using nlohmann::json;

namespace {

// These traits choose the branch in toJson and fromJson at compile time; only maps with
// std::string keys match, since those keys become JSON member names.
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T>
struct IsMap<std::unordered_map<std::string, T>> : std::true_type {};

template <typename T>
json toJson(const T& value) {
    if constexpr (std::is_same_v<T, std::any>) {
        return anyToJson(value);
    } else if constexpr (IsVector<T>::value) {
        // Starting from an explicit array keeps an empty vector as [] and not null; the map branch
        // does the same with {}.
        json out = json::array();
        for (const auto& element : value) out.push_back(toJson(element));
        return out;
    } else if constexpr (IsMap<T>::value) {
        json out = json::object();
        for (const auto& [key, element] : value) out[key] = toJson(element);
        return out;
    } else {
        // A NaN or infinity stays a number in the json value but is written as null when dumped,
        // which fromJson reads back as NaN. An infinity therefore does not survive a trip through
        // text.
        return json(value);
    }
}

[[noreturn]] void shapeError(const std::string& what) {
    throw std::invalid_argument("packet value: " + what);
}

// Follows the target type, not the JSON, so one wrong element deep inside a matrix rejects the
// whole packet.
template <typename T>
T fromJson(const json& value) {
    if constexpr (std::is_same_v<T, std::any>) {
        return anyFromJson(value);
    } else if constexpr (IsVector<T>::value) {
        if (!value.is_array()) shapeError("expected an array, got " + std::string(value.type_name()));
        T out;
        out.reserve(value.size());
        for (const auto& element : value) out.push_back(fromJson<typename T::value_type>(element));
        return out;
    } else if constexpr (IsMap<T>::value) {
        if (!value.is_object()) shapeError("expected an object, got " + std::string(value.type_name()));
        T out;
        for (auto it = value.begin(); it != value.end(); ++it) {
            out.emplace(it.key(), fromJson<typename T::mapped_type>(it.value()));
        }
        return out;
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) shapeError("expected a boolean, got " + std::string(value.type_name()));
        return value.get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string()) shapeError("expected a string, got " + std::string(value.type_name()));
        return value.get<std::string>();
    } else if constexpr (std::is_same_v<T, int32_t>) {
        // A number with a fraction part, even 3.0, is a float to the JSON library and is refused
        // here, whereas the double branch accepts integers.
        if (!value.is_number_integer()) shapeError("expected an integer, got " + std::string(value.type_name()));
        const auto v = value.get<int64_t>();
        if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
            shapeError("integer out of 32-bit range: " + std::to_string(v));
        }
        return static_cast<int32_t>(v);
    } else {
        static_assert(std::is_same_v<T, double>);
        // null stands for a non-finite number, which JSON cannot hold.
        if (value.is_null()) return std::numeric_limits<double>::quiet_NaN();
        if (!value.is_number()) shapeError("expected a number, got " + std::string(value.type_name()));
        return value.get<double>();
    }
}

// Turns the run-time index into a compile-time one by trying I = 0, 1, 2 and so on. Index 13
// builds a SampleBlock at the fourteenth step; 17 or more passes all alternatives and ends in
// shapeError.
template <std::size_t I>
Packet fromJsonAt(std::size_t index, const json& value) {
    if constexpr (I < std::variant_size_v<Packet>) {
        if (index == I) return Packet(std::in_place_index<I>, fromJson<std::variant_alternative_t<I, Packet>>(value));
        return fromJsonAt<I + 1>(index, value);
    } else {
        shapeError("unknown packet type " + std::to_string(index));
    }
}

}  // namespace

// std::any_cast matches the exact stored type without conversion, so each type needs its own line.
// A type not listed becomes null, as does an empty any; a new element type has to be added here or
// its data is lost.
json anyToJson(const std::any& value) {
    if (!value.has_value()) return nullptr;
    if (const auto* v = std::any_cast<int32_t>(&value)) return *v;
    if (const auto* v = std::any_cast<int64_t>(&value)) return *v;
    if (const auto* v = std::any_cast<uint32_t>(&value)) return *v;
    if (const auto* v = std::any_cast<uint64_t>(&value)) return *v;
    if (const auto* v = std::any_cast<double>(&value)) return *v;
    if (const auto* v = std::any_cast<float>(&value)) return *v;
    if (const auto* v = std::any_cast<bool>(&value)) return *v;
    if (const auto* v = std::any_cast<std::string>(&value)) return *v;
    // A null pointer is caught first, because building a JSON string from it would be undefined
    // behaviour.
    if (const auto* v = std::any_cast<const char*>(&value)) return *v ? json(*v) : json(nullptr);
    if (const auto* v = std::any_cast<json>(&value)) return *v;
    if (const auto* v = std::any_cast<std::vector<double>>(&value)) return *v;
    if (const auto* v = std::any_cast<std::vector<int32_t>>(&value)) return *v;
    if (const auto* v = std::any_cast<std::vector<std::string>>(&value)) return *v;
    if (const auto* v = std::any_cast<std::vector<std::any>>(&value)) return toJson(*v);
    if (const auto* v = std::any_cast<std::unordered_map<std::string, std::any>>(&value)) return toJson(*v);
    return nullptr;
}

// The result type depends on the JSON alone, so a trip through JSON can change it: an int64_t of 5
// returns as int32_t, and a std::vector<double> held in an any returns as a vector of any.
std::any anyFromJson(const json& value) {
    switch (value.type()) {
        case json::value_t::boolean: return value.get<bool>();
        case json::value_t::string: return value.get<std::string>();
        case json::value_t::number_float: return value.get<double>();
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: {
            // Large unsigned values are handled before the signed read, where one above the
            // int64_t range would turn negative. For example, 3000000000 becomes the double 3e9.
            if (value.is_number_unsigned() && value.get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)) {
                return value.get<double>();
            }
            const auto v = value.get<int64_t>();
            // 2147483647 still fits and stays an int32_t; -2147483649 does not and becomes a
            // double, which is exact only up to 2^53 in magnitude.
            if (v >= INT32_MIN && v <= INT32_MAX) return static_cast<int32_t>(v);
            return value.get<double>();
        }
        case json::value_t::array: return fromJson<std::vector<std::any>>(value);
        case json::value_t::object: return fromJson<std::unordered_map<std::string, std::any>>(value);
        default: return std::any();  // null
    }
}

json packetToJson(const Packet& packet) {
    // Pairs that each start with a string make the JSON library read the braces as an object, not
    // an array.
    return std::visit([&](const auto& value) { return json{{"type", packet.index()}, {"value", toJson(value)}}; },
                      packet);
}

Packet packetFromJson(const json& value) {
    // The order matters: on a const json, operator[] with a missing key is undefined, so
    // contains() has to come first.
    if (!value.is_object() || !value.contains("type") || !value["type"].is_number_integer()) {
        shapeError("expected {\"type\": index, \"value\": ...}");
    }
    const auto index = value["type"].get<int64_t>();
    // Tested before the cast, which would turn -1 into a huge index and put that number in the
    // message.
    if (index < 0) shapeError("unknown packet type " + std::to_string(index));
    // A missing "value" is treated as null: type 1 then gives a NaN, while the other types throw a
    // shape error.
    return fromJsonAt<0>(static_cast<std::size_t>(index), value.contains("value") ? value["value"] : json());
}

}  // namespace wek::nodes
