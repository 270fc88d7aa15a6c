#pragma once

#include <nanobind/nanobind.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace wek::python {

// Makes one node's virtual environment visible in the shared interpreter while its script
// loads (sys.path, sys.prefix, sys.exec_prefix) and undoes that, with the modules imported
// in between, on restoration.
class PythonContextManager {
public:
    // Receives each problem that leaves the context unfit for its node, as an ERROR.
    using ErrorReporter = std::function<void(const std::string& message, const nlohmann::json& context)>;

    explicit PythonContextManager(const std::string& contextId, ErrorReporter reportError = {});
    ~PythonContextManager();
    PythonContextManager(const PythonContextManager&) = delete;
    PythonContextManager& operator=(const PythonContextManager&) = delete;

    void activate_context(const std::string& venvRoot);
    // Runs the script as a module that is not entered into sys.modules, and then `withModule`,
    // with the modules of other environments set aside meanwhile (loadSettingModulesAside).
    nanobind::object load_module_in_context(const std::string& path, const std::string& moduleName,
                                            const std::function<void(const nanobind::object&)>& withModule);
    void deactivate_context();
    void backup_global_state();
    void restore_global_state();
    bool is_active() const { return active_; }

private:
    void say(const std::string& text) const;

    nanobind::object saved_path_;
    nanobind::object saved_prefix_;
    nanobind::object saved_exec_prefix_;
    nanobind::object saved_modules_;
    std::string context_id_;
    bool active_ = false;
    std::string venv_root_;  // of the last activation
    ErrorReporter report_error_;
};

}  // namespace wek::python
