/*
 * Turns a caught exception into plain strings for the console and the log. describeError takes
 * what() first, then asks the interpreter for type, message and frames if the exception came from
 * Python, and last fills the gaps. The finished report holds no Python objects, so it can be used
 * without the interpreter lock.
 */
#include "core/nodes/pythonhost/error_report.hpp"

#include "core/nodes/pythonhost/gil.hpp"
#include "core/utils/type_name.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace nb = nanobind;

namespace wek::python {
namespace {

// The last frames say where a script failed; importlib's own frames say nothing about it.
constexpr std::size_t kFramesKept = 3;

// Each part on its own: an exception whose str() fails still has a type and frames.
void readPythonError(const nb::python_error& error, ErrorReport& report) {
    // Declared first so that it is released last, after the Python objects made below are gone.
    Gil gil;
    try {
        report.type = nb::cast<std::string>(error.type().attr("__name__"));
    } catch (const std::exception&) {
        // A Python error left pending would disturb the calls that follow; the field stays empty
        // and describeError fills it.
        PyErr_Clear();
    }
    try {
        report.message = nb::cast<std::string>(nb::str(error.value()));
    } catch (const std::exception&) {
        PyErr_Clear();
    }
    try {
        nb::object tb = error.traceback();
        // An exception that was never raised through a frame can lack a traceback; frames then
        // stays empty.
        if (tb.is_none()) return;
        nb::list frames = nb::borrow<nb::list>(nb::module_::import_("traceback").attr("extract_tb")(tb));
        for (nb::handle frame : frames) {
            const std::string file = nb::cast<std::string>(frame.attr("filename"));
            // rfind with position 0 tests only the start of the file name.
            if (file.rfind("<frozen importlib", 0) == 0) continue;
            report.frames.push_back(file + ":" + std::to_string(nb::cast<long>(frame.attr("lineno"))) + " in " +
                                    nb::cast<std::string>(frame.attr("name")));
        }
        if (report.frames.size() > kFramesKept) {
            // With five frames the first two are erased and the three nearest the failure remain.
            report.frames.erase(report.frames.begin(), report.frames.end() - kFramesKept);
        }
    } catch (const std::exception&) {
        PyErr_Clear();
    }
}

}  // namespace

// describeError copies the type into an empty message, so this gives "KeyError" and not "KeyError:
// KeyError".
std::string ErrorReport::summary() const { return message == type ? type : type + ": " + message; }

nlohmann::json ErrorReport::context(const std::string& nodeId) const {
    return {{"node", nodeId}, {"error_type", type}, {"error", summary()}, {"traceback", frames}};
}

ErrorReport describeError(const std::exception& error) {
    ErrorReport report;
    report.text = error.what();
    if (const auto* python = dynamic_cast<const nb::python_error*>(&error)) {
        readPythonError(*python, report);
    } else {
        report.message = report.text;
    }
    // The type is settled first because the two fallbacks below copy it.
    if (report.type.empty()) report.type = wek::utils::typeName(error);
    if (report.message.empty()) report.message = report.type;
    if (report.text.empty()) report.text = report.type;
    return report;
}

}  // namespace wek::python
