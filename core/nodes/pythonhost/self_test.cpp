// libpythonhost's developer entry points: `main` runs three script nodes one after the other,
// two in virtual environments of their own, and prints what each produces; it returns 1 when
// a node failed to load or reported an error. `PyInit_main` is the empty extension module "main".
#include "core/nodes/plugin_api.hpp"
#include "core/nodes/pythonhost/console.hpp"
#include "core/nodes/plugin_export.hpp"
#include "core/nodes/pythonhost/python_node_wrapper.hpp"

#include <Python.h>
#include <nanobind/nanobind.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

NB_MODULE(main, m) { (void)m; }

namespace {

extern "C" Node* create(const nlohmann::json& config, ProduceCallback produce, LogCallback log);
extern "C" void destroy(Node* node);

void line(const std::string& text) { std::cout << text << std::endl; }

template <typename T>
std::string joined(const std::vector<T>& values) {
    std::ostringstream out;
    for (std::size_t i = 0; i < values.size(); ++i) out << (i ? ", " : "") << values[i];
    return out.str();
}

std::string describe(const Packet& packet) {
    std::ostringstream out;
    switch (packet.index()) {
        case 0: out << std::get<0>(packet) << " (int)"; break;
        case 1: out << std::get<1>(packet) << " (double)"; break;
        case 2: out << std::get<2>(packet) << " (string)"; break;
        case 3: out << std::get<3>(packet) << " (bool)"; break;
        case 4: out << "[" << joined(std::get<4>(packet)) << "] (vector<double>)"; break;
        case 5: out << "[" << joined(std::get<5>(packet)) << "] (vector<int>)"; break;
        default: out << "unknown type";
    }
    return out.str();
}

// The directory of the test scripts and environments: WEK_PYTHONHOST_TEST_DIR, else
// "python_test" in the current directory.
std::string testDirectory() {
    const char* dir = std::getenv("WEK_PYTHONHOST_TEST_DIR");
    std::string path = dir && *dir ? dir : "python_test";
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    return ec ? path : absolute.string();
}

// Whether a node's script loaded and the node reported no error.
bool healthy(Node* node) {
    const auto* wrapper = dynamic_cast<const wek::python::PythonNodeWrapper*>(node);
    return wrapper && wrapper->hasInstance() && wrapper->errorsReported() == 0;
}

// False when the node failed to load, reported an error or the test itself failed.
bool testNode(const std::string& name, const std::string& script, const std::string& className,
              const std::string& venv) {
    line("");
    line("=== Testing PythonHost Node: " + name + " ===");
    try {
        const nlohmann::json config = {
            {"py_file_path", script}, {"node_class_name", className}, {"node_name", name}, {"venv_path", venv}};
        line("[" + name + "] Creating PythonHost node...");
        Node* node = create(
            config, [name](const Packet& packet, std::optional<std::string>) { line("[" + name + "] PRODUCED: " + describe(packet)); },
            LogCallback());
        line("[" + name + "] Node created successfully");
        line("[" + name + "] Starting node...");
        node->onStart();
        line("[" + name + "] Testing data types...");
        node->onData(Packet(int32_t{42}));
        node->onData(Packet(3.14));
        node->onData(Packet(std::string("hello from ") + name));
        node->onData(Packet(true));
        node->onData(Packet(std::vector<double>{1.0, 2.0, 3.0, 4.0, 5.0}));
        node->onData(Packet(std::vector<int32_t>{10, 20, 30, 40, 50}));
        node->onSignal("test_signal", {{"test", "value"}, {"number", 123}});
        line("[" + name + "] Stopping node...");
        node->onStop();
        node->onShutdown();
        const bool ok = healthy(node);
        destroy(node);
        line("[" + name + "] Node destroyed successfully");
        return ok;
    } catch (const std::exception& e) {
        std::cerr << "[" << name << "] Error: " << e.what() << std::endl;
        return false;
    }
}

}  // namespace

// Exported under the name "main"; C++ reserves that name for the program's own entry.
extern "C" __attribute__((visibility("default"))) int pythonhostSelfTest(int argc, char** argv) __asm__("main");

int pythonhostSelfTest(int, char**) {
    // The nodes' own trace would bury what the test shows: only their warnings and errors remain.
    wek::python::setQuietConsole(true);
    line("=== PythonHost Context Isolation Test ===");
    line("This test demonstrates the actual PythonHost node with context isolation.");
    line("Multiple nodes with different virtual environments will be tested.");
    Py_Initialize();
    nanobind::register_module(nanobind::handle(PyModule_New("main")));
    const std::string dir = testDirectory();
    const std::string venv1 = dir + "/test_venv_1";
    const std::string venv2 = dir + "/test_venv_2";
    line("");
    line("Virtual Environment Paths:");
    line("ML Environment: " + venv1);
    line("Data Environment: " + venv2);
    std::vector<std::string> failed;
    {
        // The nodes take the interpreter lock themselves, from this thread or others.
        PyThreadState* state = PyEval_SaveThread();
        if (!testNode("ML_Node", dir + "/test_ml_node.py", "MLTestNode", venv1)) failed.push_back("ML_Node");
        if (!testNode("Data_Node", dir + "/test_data_node.py", "DataTestNode", venv2)) failed.push_back("Data_Node");
        if (!testNode("System_Node", dir + "/test_system_node.py", "SystemTestNode", "")) {
            failed.push_back("System_Node");
        }
        PyEval_RestoreThread(state);
    }
    line("");
    line("=== Test Complete ===");
    line("Check the output above to verify that:");
    line("1. Each PythonHost node shows its own Python environment");
    line("2. Different packages are available in each context");
    line("3. No conflicts between different virtual environments");
    line("4. Context isolation works properly in the native wrapper");
    Py_Finalize();
    if (failed.empty()) return 0;
    std::cerr << "Node tests failed: " << joined(failed) << std::endl;
    return 1;
}
