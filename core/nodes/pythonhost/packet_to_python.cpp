/*
 * Builds Python objects from the two kinds of data a node receives: the typed alternatives of a
 * Packet and JSON values. Packets are dispatched on their C++ type at compile time, and std::any
 * contents are probed at run time down to a fixed depth; JSON is followed recursively up to the
 * nesting limit. The internal builders return new references as raw pointers, which the two public
 * functions wrap into owning objects. Nothing here takes the interpreter lock, so the caller must
 * hold it.
 */
#include "core/nodes/pythonhost/packet_to_python.hpp"

#include "core/nodes/pythonhost/conversion_limits.hpp"

#include <any>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace nb = nanobind;
using nlohmann::json;

namespace wek::python {
namespace {

using AnyVector = std::vector<std::any>;
using AnyMap = std::unordered_map<std::string, std::any>;

// A null from the C API means a Python error is pending; nb::python_error picks it up and carries
// it as a C++ exception.
PyObject* checked(PyObject* object) {
    if (!object) throw nb::python_error();
    return object;
}

// The explicit length keeps embedded zero bytes. The text must be valid UTF-8, otherwise Python
// raises UnicodeDecodeError, thrown by checked.
PyObject* newStr(const std::string& text) {
    return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyObject* newScalar(int32_t v) { return checked(PyLong_FromLong(v)); }
PyObject* newScalar(double v) { return checked(PyFloat_FromDouble(v)); }
// Needs no check: it returns one of the two existing bool objects and cannot fail.
PyObject* newScalar(bool v) { return PyBool_FromLong(v); }
PyObject* newScalar(const std::string& v) { return newStr(v); }

// New list of one element per item, each made by `make` (which returns a new reference).
template <typename Container, typename Make>
PyObject* newList(const Container& items, Make make) {
    // The owner frees the half-filled list if make throws; slots not yet set are null, which the
    // list's deallocation accepts.
    nb::object list = nb::steal(checked(PyList_New(static_cast<Py_ssize_t>(items.size()))));
    Py_ssize_t i = 0;
    // PyList_SET_ITEM takes over the reference that make returns, so it must not be released here.
    for (const auto& item : items) PyList_SET_ITEM(list.ptr(), i++, make(item));
    return list.release().ptr();
}

template <typename Map, typename Make>
PyObject* newDict(const Map& map, Make make) {
    nb::object dict = nb::steal(checked(PyDict_New()));
    for (const auto& [key, value] : map) {
        // Unlike the list macro, PyDict_SetItem adds its own references, so key and value need
        // owners that release ours.
        nb::object k = nb::steal(newStr(key));
        nb::object v = nb::steal(make(value));
        if (PyDict_SetItem(dict.ptr(), k.ptr(), v.ptr()) != 0) throw nb::python_error();
    }
    return dict.release().ptr();
}

// A visible placeholder: one value of an unknown type does not make the whole packet fail.
PyObject* unsupported() { return newStr("unsupported_type"); }

// any_cast matches the exact stored type with no conversion, so an int64_t or a float ends as the
// placeholder.
PyObject* scalarFromAny(const std::any& value) {
    if (const auto* v = std::any_cast<int32_t>(&value)) return newScalar(*v);
    if (const auto* v = std::any_cast<double>(&value)) return newScalar(*v);
    if (const auto* v = std::any_cast<std::string>(&value)) return newScalar(*v);
    if (const auto* v = std::any_cast<bool>(&value)) return newScalar(*v);
    return unsupported();
}

// Allows one list inside a list: [[1], 2] converts fully, while in [[[1]]] the innermost list
// becomes the placeholder.
PyObject* listElementFromAny(const std::any& value) {
    if (const auto* v = std::any_cast<AnyVector>(&value)) return newList(*v, scalarFromAny);
    return scalarFromAny(value);
}

// An inner map may hold only scalars: {"a": {"b": 1}} converts fully, but in {"a": {"b": [1]}} the
// list becomes the placeholder. A list as a direct map value also holds only scalars.
PyObject* mapValueFromAny(const std::any& value) {
    if (const auto* v = std::any_cast<AnyMap>(&value)) return newDict(*v, scalarFromAny);
    return listElementFromAny(value);
}

template <typename T>
PyObject* fromAlternative(const T& value) {
    // The first branch whose type matches exactly is compiled. Types not named end in the last
    // branch, so a new Packet alternative that is no map of convertible values needs a branch of
    // its own.
    if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, double> || std::is_same_v<T, bool> ||
                  std::is_same_v<T, std::string>) {
        return newScalar(value);
    } else if constexpr (std::is_same_v<T, std::vector<double>> || std::is_same_v<T, std::vector<int32_t>>) {
        return newList(value, [](auto v) { return newScalar(v); });
    } else if constexpr (std::is_same_v<T, Matrix> || std::is_same_v<T, std::vector<std::vector<int32_t>>>) {
        // Each row is itself a vector of numbers and comes back through the branch above.
        return newList(value, [](const auto& row) { return fromAlternative(row); });
    } else if constexpr (std::is_same_v<T, AnyVector>) {
        return newList(value, listElementFromAny);
    } else if constexpr (std::is_same_v<T, std::vector<AnyVector>>) {
        return newList(value, [](const AnyVector& row) { return newList(row, scalarFromAny); });
    } else if constexpr (std::is_same_v<T, AnyMap>) {
        return newDict(value, mapValueFromAny);
    } else if constexpr (std::is_same_v<T, std::unordered_map<std::string, AnyVector>>) {
        return newDict(value, [](const AnyVector& row) { return newList(row, scalarFromAny); });
    } else if constexpr (std::is_same_v<T, std::unordered_map<std::string, std::vector<AnyVector>>>) {
        return newDict(value, [](const auto& rows) { return fromAlternative(rows); });
    } else {
        // Maps of int/double vectors and matrices.
        return newDict(value, [](const auto& rows) { return fromAlternative(rows); });
    }
}

PyObject* fromJson(const json& value, int depth) {
    // The outermost value has depth 0, so depth 200 still converts and 201 throws NestingTooDeep;
    // the owners on the way up free what was built.
    checkNestingDepth(depth);
    switch (value.type()) {
        case json::value_t::boolean: return newScalar(value.get<bool>());
        case json::value_t::number_integer: return checked(PyLong_FromLongLong(value.get<int64_t>()));
        // Kept apart from the signed case so that values above the int64_t maximum, such as
        // 18446744073709551615, arrive unchanged.
        case json::value_t::number_unsigned: return checked(PyLong_FromUnsignedLongLong(value.get<uint64_t>()));
        case json::value_t::number_float: return newScalar(value.get<double>());
        case json::value_t::string: return newStr(value.get_ref<const std::string&>());
        case json::value_t::array:
            return newList(value, [depth](const json& element) { return fromJson(element, depth + 1); });
        case json::value_t::object: {
            nb::object dict = nb::steal(checked(PyDict_New()));
            // Iterators give access to the keys; a range-for over a JSON object yields just the
            // values.
            for (auto it = value.begin(); it != value.end(); ++it) {
                nb::object k = nb::steal(newStr(it.key()));
                nb::object v = nb::steal(fromJson(it.value(), depth + 1));
                if (PyDict_SetItem(dict.ptr(), k.ptr(), v.ptr()) != 0) throw nb::python_error();
            }
            return dict.release().ptr();
        }
        // release hands over a counted reference to None, as the callers that steal the result
        // expect.
        default: return nb::none().release().ptr();  // null, binary, discarded
    }
}

}  // namespace

nb::object convertJsonToPython(const json& value) { return nb::steal(fromJson(value, 0)); }

nb::object convertSupportedDataToPython(const Packet& packet) {
    // The generic lambda makes one fromAlternative per Packet alternative, and visit picks the one
    // for the type held now.
    return nb::steal(std::visit([](const auto& value) { return fromAlternative(value); }, packet));
}

}  // namespace wek::python
