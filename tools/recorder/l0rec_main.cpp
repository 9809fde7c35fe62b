// l0rec: what a flight recording holds, for a person or a script, or for a viewer.
//   l0rec [--json] [--gap-ms N] FILE...
//   l0rec export --mcap OUT.mcap [--compression zstd|lz4|none] [--world FILE] FILE...
#include "L0recExport.h"
#include "NumberText.h"
#include "RecordingReader.h"
#include "RecordingSummary.h"

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

void Usage(std::ostream& os) {
    os << "usage: l0rec [--json] [--gap-ms N] FILE...\n"
          "       l0rec export --mcap OUT.mcap [--compression zstd|lz4|none] [--world FILE] "
          "FILE...\n"
          "Lists what the node's flight recordings hold: frames per second, broken frames and\n"
          "their causes, gaps between good frames, commands by sender, link losses. Several\n"
          "files are read as one recording, in the order given.\n"
          "  --json       one JSON object instead of the text\n"
          "  --gap-ms N   list pauses between good frames longer than N ms (default 100)\n"
          "  export       the recording as an MCAP file for Foxglove or Lichtblick\n"
          "               (l0rec export --help)\n";
}

}  // namespace

int main(int argc, char** argv) {
#ifdef L0REC_EXPORT
    if (argc > 1 && std::strcmp(argv[1], "export") == 0) return L0recExport(argc - 2, argv + 2);
#endif
    bool json = false;
    double gap_s = RECORDING_GAP_S;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            Usage(std::cout);
            return 0;
        }
        if (a == "--json") {
            json = true;
        } else if (a == "--gap-ms" && i + 1 < argc) {
            long ms = 0;
            if (ParseWhole(argv[++i], 1, 3600000, ms) != NUMBER_OK) {
                std::cerr << "l0rec: --gap-ms takes milliseconds from 1 to 3600000, not '"
                          << argv[i] << "'\n";
                return 2;
            }
            gap_s = static_cast<double>(ms) / 1000.0;
        } else if (a.size() > 1 && a[0] == '-') {
            std::cerr << "l0rec: unknown option '" << a << "'\n";
            Usage(std::cerr);
            return 2;
        } else {
            files.push_back(a);
        }
    }
    if (files.empty()) {
        Usage(std::cerr);
        return 2;
    }
    std::vector<RecordEntry> records;
    std::vector<std::string> cut;
    std::string err;
    std::vector<ForeignPackets> foreign;
    if (!ReadRecordings(files, records, cut, err, &foreign)) {
        std::cerr << "l0rec: " << err << "\n";
        return 1;
    }
    // A file cut inside a block is what a node that died while writing leaves: read up to it.
    for (const std::string& f : cut)
        std::cerr << "l0rec: " << f << " ends inside a block; read up to its last whole one\n";
    const RecordingSummary s = SummarizeRecording(records, gap_s);
    if (json) {
        WriteRecordingSummaryJson(std::cout, s);
    } else {
        WriteRecordingSummary(std::cout, s);
    }
    // What was left out makes the summary incomplete: a script must not take it for whole.
    for (const ForeignPackets& f : foreign) std::cerr << "l0rec: " << ForeignPacketsText(f) << "\n";
    return foreign.empty() ? 0 : 1;
}
