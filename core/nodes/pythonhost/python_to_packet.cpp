/*
 * Converts Python objects into a Packet or a std::any. The Packet route looks at the leading
 * elements of a list or dict to choose one typed container, then casts every element to it, so a
 * single misfit fails the whole conversion; without a typed match it uses the generic rule, which
 * decides item by item and leaves an error text in place of a bad one. Failures travel as
 * exceptions up to the two public functions, which turn them into that text. A cast may run script
 * code, so elements that could trigger it are first held by references of our own.
 */
#include "core/nodes/pythonhost/python_to_packet.hpp"
#include "core/nodes/pythonhost/console.hpp"

#include "core/nodes/pythonhost/conversion_limits.hpp"
#include "core/nodes/pythonhost/python_types.hpp"

#include <iostream>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace nb = nanobind;

namespace wek::python {
namespace {

using AnyVector = std::vector<std::any>;
using AnyMap = std::unordered_map<std::string, std::any>;
// Stored as an ordinary string, so a receiver cannot tell it from a script that returned this very
// text.
const std::string kConversionError = "conversion_error";

// Casts: convert one element of a chosen alternative, or throw std::bad_cast.
int32_t intCast(PyObject* o) {
    // Floats are refused rather than truncated, so 2.0 in an int list fails, while True gives 1
    // and "7" gives 7 through PyNumber_Long. The result must still fit: 2147483648 misses both
    // smallInt tests and throws.
    int32_t v = 0;
    if (smallInt(o, &v)) return v;
    if (PyFloat_Check(o)) throw std::bad_cast();
    nb::object converted = nb::steal(PyNumber_Long(o));  // what int(o) does
    if (!converted.is_valid()) {
        PyErr_Clear();
        throw std::bad_cast();
    }
    if (!smallInt(converted.ptr(), &v)) throw std::bad_cast();
    return v;
}

double doubleCast(PyObject* o) {
    if (exactFloat(o)) return PyFloat_AS_DOUBLE(o);
    const double v = PyFloat_AsDouble(o);
    // -1.0 is both a legitimate value and PyFloat_AsDouble's error mark, so only a pending error
    // tells them apart. An int 2 becomes 2.0; a str throws.
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw std::bad_cast();
    }
    return v;
}

std::string textCast(PyObject* o) {
    std::string text;
    if (!utf8Text(o, &text)) throw std::bad_cast();
    return text;
}

// Items of a list, each held by a reference of ours: script code run by a cast may
// change the list while it is being converted.
std::vector<nb::object> listItems(PyObject* list) {
    std::vector<nb::object> items;
    items.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) items.push_back(nb::borrow(PyList_GET_ITEM(list, i)));
    return items;
}

std::vector<std::pair<nb::object, nb::object>> dictItems(PyObject* dict) {
    // PyDict_Next lends its references and does not allow the dict to change size during the walk,
    // so all pairs are collected before any cast runs.
    std::vector<std::pair<nb::object, nb::object>> items;
    items.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) items.emplace_back(nb::borrow(key), nb::borrow(value));
    return items;
}

// `Plain` tells an element whose cast runs no script code: while the elements are plain the
// list cannot change under us, so they are read in place; from the first other one on, over
// references of our own.
template <typename T, typename Cast, typename Plain>
std::vector<T> castAll(PyObject* list, Cast cast, Plain plain) {
    // With [1, 2, True, 3] as ints, 1 and 2 are read in place; True is not plain, so it and 3 are
    // first gathered in `rest` and then cast, giving 1, 2, 1, 3. The gathering is complete before
    // the first cast that could alter the list.
    std::vector<T> out;
    const Py_ssize_t size = PyList_GET_SIZE(list);
    out.reserve(static_cast<std::size_t>(size));
    Py_ssize_t i = 0;
    for (; i < size && plain(PyList_GET_ITEM(list, i)); ++i) out.push_back(cast(PyList_GET_ITEM(list, i)));
    if (i == size) return out;
    std::vector<nb::object> rest;
    for (; i < PyList_GET_SIZE(list); ++i) rest.push_back(nb::borrow(PyList_GET_ITEM(list, i)));
    for (const auto& item : rest) out.push_back(cast(item.ptr()));
    return out;
}

template <typename Row>
std::vector<Row> castRows(PyObject* list, Row (*castRow)(PyObject*)) {
    // Each row must be a list, so a tuple among the rows fails the whole matrix. An empty row
    // stays an empty vector, and rows may differ in length.
    std::vector<Row> out;
    for (const auto& row : listItems(list)) {
        if (!PyList_Check(row.ptr())) throw std::bad_cast();
        out.push_back(castRow(row.ptr()));
    }
    return out;
}

std::vector<double> doubleRow(PyObject* list) {
    return castAll<double>(list, doubleCast, [](PyObject* o) { return exactFloat(o); });
}
std::vector<int32_t> intRow(PyObject* list) {
    return castAll<int32_t>(list, intCast, [](PyObject* o) { return smallInt(o); });
}

// The four scalar steps shared by both conversions; false when `o` is none of them.
template <typename Result>
bool scalarFrom(PyObject* o, Result& out) {
    // smallInt wants the exact int type, so True falls through to the bool test although bool
    // derives from int. An int outside 32 bits matches nothing and returns false.
    int32_t i = 0;
    std::string text;
    if (smallInt(o, &i)) {
        out = i;
    } else if (exactFloat(o)) {
        out = PyFloat_AS_DOUBLE(o);
    } else if (utf8Text(o, &text)) {
        out = std::move(text);
    } else if (boolean(o)) {
        out = (o == Py_True);
    } else {
        return false;
    }
    return true;
}

std::any anyFrom(PyObject* o, int depth);

// `depth` is the level of the elements, not of the list that holds them.
AnyVector anyRow(PyObject* list, int depth) {
    AnyVector out;
    for (const auto& item : listItems(list)) out.push_back(anyFrom(item.ptr(), depth));
    return out;
}

// One element by the generic rule; its own failure stays in its place, except nesting
// too deep, which fails the whole conversion.
std::any anyFrom(PyObject* o, int depth) {
    try {
        checkNestingDepth(depth);
        std::any scalar;
        // None becomes an empty std::any here, whereas fromObject turns a top-level None into the
        // text "None".
        if (o == Py_None || scalarFrom(o, scalar)) return scalar;
        if (PyList_Check(o)) return anyRow(o, depth + 1);
        if (PyDict_Check(o)) {
            AnyMap out;
            for (const auto& [key, value] : dictItems(o)) {
                std::any converted = anyFrom(value.ptr(), depth + 1);
                // A key that is not text throws out of the loop, so {"a": 1, 2: 3} becomes one
                // error string as a whole; a bad value spoils only its own entry.
                out.insert_or_assign(textCast(key.ptr()), std::move(converted));
            }
            return out;
        }
        throw std::bad_cast();
    } catch (const NestingTooDeep&) {
        throw;
    } catch (const std::exception&) {
        PyErr_Clear();
        return kConversionError;
    }
}

Packet fromList(PyObject* list) {
    // The first element decides for the whole list: [1.5, 2] gives 1.5 and 2.0, but [1, 2.5] fails
    // because intCast refuses floats. An empty list counts as doubles.
    if (PyList_GET_SIZE(list) == 0) return std::vector<double>{};
    nb::object first = nb::borrow(PyList_GET_ITEM(list, 0));
    if (smallInt(first.ptr())) return intRow(list);
    if (exactFloat(first.ptr())) return doubleRow(list);
    if (PyList_Check(first.ptr())) {
        if (PyList_GET_SIZE(first.ptr()) > 0) {
            PyObject* head = PyList_GET_ITEM(first.ptr(), 0);
            if (exactFloat(head)) return castRows(list, doubleRow);
            if (smallInt(head)) return castRows(list, intRow);
        }
        // Reached when the first row is empty or starts with something other than a small int or
        // float. A row that is no list fails everything, while a bad item inside a row fails in
        // place.
        std::vector<AnyVector> rows;
        for (const auto& row : listItems(list)) {
            if (!PyList_Check(row.ptr())) throw std::bad_cast();
            rows.push_back(anyRow(row.ptr(), 2));
        }
        return rows;
    }
    return anyRow(list, 1);
}

template <typename Map, typename ConvertValue>
Map buildMap(const std::vector<std::pair<nb::object, nb::object>>& items, ConvertValue convert) {
    Map out;
    for (const auto& [key, value] : items) out.insert_or_assign(textCast(key.ptr()), convert(value.ptr()));
    return out;
}

Packet fromDict(PyObject* dict) {
    const auto items = dictItems(dict);
    // Each flag starts true and can only be cleared. An empty dict therefore ends as an empty
    // AnyMap through allInts.
    bool allInts = true, allFloats = true, intLists = true, floatLists = true, intMatrices = true,
         floatMatrices = true;
    for (const auto& item : items) {
        PyObject* v = item.second.ptr();
        allInts = allInts && smallInt(v);
        allFloats = allFloats && exactFloat(v);
        if (!PyList_Check(v)) {
            intLists = floatLists = intMatrices = floatMatrices = false;
            continue;
        }
        // An empty list rules out no list type: {"a": [], "b": [1.5]} becomes lists of doubles,
        // and {"a": []} alone becomes lists of ints because that case is tested first.
        if (PyList_GET_SIZE(v) == 0) continue;
        PyObject* first = PyList_GET_ITEM(v, 0);
        intLists = intLists && smallInt(first);
        floatLists = floatLists && exactFloat(first);
        if (!PyList_Check(first)) {
            intMatrices = floatMatrices = false;
            continue;
        }
        if (PyList_GET_SIZE(first) == 0) continue;
        PyObject* head = PyList_GET_ITEM(first, 0);
        intMatrices = intMatrices && smallInt(head);
        floatMatrices = floatMatrices && exactFloat(head);
    }
    using Rows = std::vector<std::vector<int32_t>>;
    // Only leading elements were inspected, so the casts can still throw: {"a": [1, "x"]} is
    // chosen as int lists and then fails as a whole.
    if (allInts) return buildMap<AnyMap>(items, [](PyObject* v) { return std::any(intCast(v)); });
    if (allFloats) return buildMap<AnyMap>(items, [](PyObject* v) { return std::any(doubleCast(v)); });
    if (intLists) return buildMap<std::unordered_map<std::string, std::vector<int32_t>>>(items, intRow);
    if (floatLists) return buildMap<std::unordered_map<std::string, std::vector<double>>>(items, doubleRow);
    if (intMatrices) {
        return buildMap<std::unordered_map<std::string, Rows>>(items, [](PyObject* v) { return castRows(v, intRow); });
    }
    if (floatMatrices) return buildMap<SampleBlock>(items, [](PyObject* v) { return castRows(v, doubleRow); });
    return buildMap<AnyMap>(items, [](PyObject* v) { return anyFrom(v, 1); });
}

Packet fromObject(PyObject* o) {
    if (o == Py_None) return std::string("None");
    Packet scalar;
    if (scalarFrom(o, scalar)) return scalar;
    if (PyList_Check(o)) return fromList(o);
    if (PyDict_Check(o)) return fromDict(o);
    throw std::bad_cast();
}

}  // namespace

Packet convertPythonToSupportedData(const nb::object& object) {
    try {
        return fromObject(object.ptr());
    } catch (const std::exception& e) {
        PyErr_Clear();
        consoleLine(std::string("[PythonNodeWrapper] Error converting Python object: ") + e.what(), true);
        return kConversionError;
    }
}

// Ordinary failures are settled inside anyFrom, even for the object itself: a tuple comes back as
// the error text without reaching this handler.
std::any convertPythonToAny(const nb::handle& object) {
    try {
        return anyFrom(object.ptr(), 0);
    } catch (const std::exception&) {
        PyErr_Clear();
        return kConversionError;
    }
}

}  // namespace wek::python
