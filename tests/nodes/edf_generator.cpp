// Writes EDF/BDF test recordings with EDFlib itself (not with our writer), so a fault shared by
// our writer and a reader cannot hide.
//   nodes_edf_generator <path> <edfplus|bdfplus> <records> <samples per record> [...]
// (this EDFlib writes only the EDF+ and BDF+ forms; tests blank the "EDF+C" mark for plain headers)
// One signal per "samples per record" argument, 1 s data records; sample k of signal i is the
// physical value ((k * 7 + i * 13) % 2001 - 1000) / 10 in uV, within the range -100 .. 100.
#include <edflib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <path> <edfplus|bdfplus> <records> <rate>...\n", argv[0]);
        return 2;
    }
    const std::string kind = argv[2];
    const bool bdf = kind == "bdfplus";
    const int type = bdf ? EDFLIB_FILETYPE_BDFPLUS : EDFLIB_FILETYPE_EDFPLUS;
    const int records = std::atoi(argv[3]);
    std::vector<int> rates;
    for (int i = 4; i < argc; ++i) rates.push_back(std::atoi(argv[i]));
    const int signals = static_cast<int>(rates.size());
    const int handle = edfopen_file_writeonly(argv[1], type, signals);
    if (handle < 0) {
        std::fprintf(stderr, "cannot create %s (%d)\n", argv[1], handle);
        return 1;
    }
    for (int i = 0; i < signals; ++i) {
        const std::string label = "S" + std::to_string(i);
        if (edf_set_samplefrequency(handle, i, rates[i]) || edf_set_physical_maximum(handle, i, 100.0) ||
            edf_set_physical_minimum(handle, i, -100.0) ||
            edf_set_digital_maximum(handle, i, bdf ? 8388607 : 32767) ||
            edf_set_digital_minimum(handle, i, bdf ? -8388608 : -32768) ||
            edf_set_label(handle, i, label.c_str()) || edf_set_physical_dimension(handle, i, "uV")) {
            std::fprintf(stderr, "EDFlib refused signal %d\n", i);
            return 1;
        }
    }
    std::vector<double> buffer;
    for (int r = 0; r < records; ++r) {
        for (int i = 0; i < signals; ++i) {
            buffer.resize(static_cast<std::size_t>(rates[i]));
            for (int j = 0; j < rates[i]; ++j) {
                const long k = static_cast<long>(r) * rates[i] + j;
                buffer[j] = static_cast<double>((k * 7 + i * 13) % 2001 - 1000) / 10.0;
            }
            if (edfwrite_physical_samples(handle, buffer.data()) != 0) {
                std::fprintf(stderr, "EDFlib refused record %d of signal %d\n", r, i);
                return 1;
            }
        }
    }
    return edfclose_file(handle) == 0 ? 0 : 1;
}
