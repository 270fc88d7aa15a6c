// libpythonhost's entry points for the host.
#include "core/nodes/plugin_export.hpp"
#include "core/nodes/pythonhost/console.hpp"
#include "core/nodes/pythonhost/python_node_wrapper.hpp"
#include "core/nodes/pythonhost/python_runtime.hpp"

#include <iostream>
#include <memory>

WEK_NODE_EXPORT Node* create(const nlohmann::json& config, ProduceCallback produce, LogCallback log) {
    wek::python::consoleLine("[PythonNodeWrapper] create() called");
    wek::python::ensure_python_vm_initialized();
    auto node = std::make_unique<wek::python::PythonNodeWrapper>();
    node->init(config, produce, log);  // a throw destroys the node first
    wek::nodes::warnUnknownSettings(*node, config,
                                    {"py_file_path", "node_class_name", "venv_path", "gate_on_start", "py_config"});
    return node.release();
}

WEK_NODE_EXPORT void destroy(Node* node) {
    wek::python::consoleLine("[PythonNodeWrapper] destroy() called");
    delete node;
}

// The plug-in's directory, for tools that look for files installed beside it.
__attribute__((visibility("default"))) std::string get_library_directory() {
    return wek::python::get_library_directory();
}
