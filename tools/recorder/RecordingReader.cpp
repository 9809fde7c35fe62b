/*
 * Walks a capture file with libpcap and hands each packet that decodes as a record to a callback,
 * counting the others as foreign. ReadRecordingEach does the work; ReadRecording collects its
 * records into a list, and ReadRecordings joins the lists of several files. A file cut short still
 * counts as read, with a flag set.
 */
#include "RecordingReader.h"

#include <pcap/pcap.h>

int ReadRecording(const std::string& path, RecordingFile& out, std::string& err) {
    std::vector<RecordEntry> records;
    const int rc = ReadRecordingEach(
        path, [&](const RecordEntry& r) { records.push_back(r); }, out, err);
    // Only now, because the call above starts by clearing `out`.
    out.records.swap(records);
    return rc;
}

int ReadRecordingEach(const std::string& path, const std::function<void(const RecordEntry&)>& each,
                      RecordingFile& out, std::string& err) {
    out = RecordingFile{};
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t* p =
        pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, errbuf);
    if (p == nullptr) {
        err = path + ": " + errbuf;
        return -1;
    }
    if (pcap_datalink(p) != RECORDING_LINKTYPE) {
        err = path + ": link type " + std::to_string(pcap_datalink(p)) + ", not a recording (" +
              std::to_string(RECORDING_LINKTYPE) + ")";
        pcap_close(p);
        return -1;
    }
    for (;;) {
        pcap_pkthdr* header = nullptr;
        const u_char* data = nullptr;
        // The header and data belong to libpcap and hold only until the next call, so each packet
        // is decoded before going on.
        const int rc = pcap_next_ex(p, &header, &data);
        if (rc == PCAP_ERROR_BREAK) break;  // the end of the file
        if (rc != 1) {
            // libpcap reads whole blocks only: what stops it here is a block cut short.
            out.cut = true;
            // Copied before the handle is closed, since the text lives in it.
            out.cut_text = pcap_geterr(p);
            break;
        }
        RecordEntry r;
        if (DecodeRecordPayload(data, header->caplen, r)) {
            each(r);
        } else {
            ++out.foreign;
        }
    }
    pcap_close(p);
    return 0;
}

bool ReadRecordings(const std::vector<std::string>& paths, std::vector<RecordEntry>& records,
                    std::vector<std::string>& cut_files, std::string& err,
                    std::vector<ForeignPackets>* foreign) {
    for (const std::string& path : paths) {
        RecordingFile file;
        // On failure the records of the earlier files stay in the list.
        if (ReadRecording(path, file, err) != 0) return false;
        records.insert(records.end(), file.records.begin(), file.records.end());
        if (file.cut) cut_files.push_back(path);
        if (foreign != nullptr && file.foreign > 0) foreign->push_back({path, file.foreign});
    }
    return true;
}

std::string ForeignPacketsText(const ForeignPackets& f) {
    return f.path + ": " + std::to_string(f.count) +
           (f.count == 1 ? " packet is" : " packets are") +
           " no records of the node (a byte count past 32, an unknown kind or another "
           "layout), left out";
}
