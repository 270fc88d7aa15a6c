#pragma once

#include "core/nodes/plugin_api.hpp"

#include <string>

namespace wek::nodes {

// What distinguishes the filter plug-ins' runners: "IIR" or "FIR" in the texts, and the base
// names of the record test's files.
struct FilterRunnerTexts {
    std::string successLine;   // "IIR filter processing completed successfully!"
    std::string csvFileName;   // "iir_test_csv"
    std::string edfFileName;   // "iir_test_edf"
    std::string okPrefix;      // "IIR record test ok: "
    std::string failedPrefix;  // "IIR record test failed: "
};

// The `main` a filter plug-in exports. Without the environment variable "RECORD_TEST":
//   <program> <config_file.json> <input_data.json> [output_file.json]
// creates one node through create (the plug-in's own) from the configuration, feeds it the input
// block ({"values": rows} or the rows themselves) once, and announces every packet it emits
// ("Output received") or writes each as indented JSON to the output file. With "RECORD_TEST"
// (its value the file format), feeds 20 blocks of two sine channels between RECORD_START and
// RECORD_STOP into out_records/<csv|edf>/ and checks that the file exists; the file is removed
// first, so a file left by an earlier run cannot pass the check. Returns the exit status: 0 only
// when the node logged no ERROR (besides building its bank from the first block); otherwise the
// first ERROR is written to standard error and the status is 1.
int runFilterMain(int argc, char** argv, const FilterRunnerTexts& texts, NodeCreateFunction create);

}  // namespace wek::nodes
