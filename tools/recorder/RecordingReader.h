// Reading the flight recorder's files back through libpcap, for the lister, the simulator's
// replay and the tests.
#ifndef RECORDINGREADER_H
#define RECORDINGREADER_H

#include "RecordingFormat.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

struct RecordingFile {
    std::vector<RecordEntry> records;  // in file order
    size_t foreign;                    // packets that are no records of ours
    bool cut;                          // the file ends inside a block: read up to it
    std::string cut_text;              // libpcap's words for it
};

// 0 read to its end, whole or cut; -1 when libpcap cannot open it or it is of another link
// type, with `err` saying why.
int ReadRecording(const std::string& path, RecordingFile& out, std::string& err);

// The same, one record at a time: `each` is called for every record in file order and nothing
// is kept (out.records stays empty), so that a reader of a long recording holds one record.
int ReadRecordingEach(const std::string& path, const std::function<void(const RecordEntry&)>& each,
                      RecordingFile& out, std::string& err);

// A file and the number of its packets that are no records (malformed, or another program's).
struct ForeignPackets {
    std::string path;
    size_t count;
};

// Several files, one after the other, into one list; false at the first that cannot be read,
// `err` naming it. `cut_files` gets the names of those that end inside a block, `foreign` (when
// given) those that hold packets that are no records, which are left out.
bool ReadRecordings(const std::vector<std::string>& paths, std::vector<RecordEntry>& records,
                    std::vector<std::string>& cut_files, std::string& err,
                    std::vector<ForeignPackets>* foreign = nullptr);

// The line that says so: "FILE: N packets are no records of the node ..., left out".
std::string ForeignPacketsText(const ForeignPackets& f);

#endif
