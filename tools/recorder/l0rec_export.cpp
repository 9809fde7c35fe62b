// l0rec export: recordings to one MCAP file for Foxglove and Lichtblick.
//   l0rec export --mcap OUT.mcap [--compression zstd|lz4|none] [--world FILE] FILE...
#include "L0recExport.h"

#include "FoxgloveChannels.h"
#include "McapWriter.h"
#include "RecordingExport.h"
#include "RecordingReader.h"
#include "SimWorld.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

// The robot drawn without a world is the simulator's default body.
static_assert(ROBOT_OUTLINE_RADIUS_MM == WORLD_DEFAULT_RADIUS_MM, "one body for the viewers");

namespace {

void ExportUsage(std::ostream& os) {
    os << "usage: l0rec export --mcap OUT.mcap [--compression zstd|lz4|none] [--world FILE] "
          "FILE...\n"
          "Writes the recorded run as one MCAP file (chunked and indexed, JSON messages with\n"
          "their schemas) for Foxglove or Lichtblick: the pose the node reckoned, its track,\n"
          "status, sensors, the commands sent, the link's counters and what went wrong.\n"
          "Several files are read as one recording, in the order given.\n"
          "  --mcap OUT.mcap   the file to write (replaced if it exists)\n"
          "  --compression C   of the chunks: zstd (default), lz4 or none\n"
          "  --world FILE      the simulator's world the run was made in, drawn in /scene\n";
}

// A single write may take only part of the buffer, so pointer and remainder move on by what was
// taken: of 10 bytes with 4 accepted, the next round offers the other 6. A call interrupted by a
// signal is repeated. When write reports an error, errno still holds its cause for the caller.
bool WriteAll(int fd, const uint8_t* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

// The arguments start behind the word "export", so index 0 is already an option or a file. Returns
// 2 for wrong usage, and 1 when nothing usable was written or foreign packets were left out.
int L0recExport(int argc, char** argv) {
    std::string out_path;
    McapCompression compression = MCAP_COMPRESS_Zstd;
    std::vector<std::string> files;
    std::string world_path;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            ExportUsage(std::cout);
            return 0;
        }
        // An option that stands last, without its value, fails the i + 1 test here and ends up in
        // the unknown option branch.
        if (a == "--mcap" && i + 1 < argc) {
            out_path = argv[++i];
        } else if (a == "--compression" && i + 1 < argc) {
            if (!ParseMcapCompression(argv[++i], compression)) {
                std::cerr << "l0rec: --compression takes zstd, lz4 or none, not '" << argv[i]
                          << "'\n";
                return 2;
            }
        } else if (a == "--world" && i + 1 < argc) {
            world_path = argv[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            std::cerr << "l0rec: unknown option '" << a << "'\n";
            ExportUsage(std::cerr);
            return 2;
        } else {
            // A lone "-" also lands here as a file name, because the option test asks for more
            // than one character.
            files.push_back(a);
        }
    }
    if (out_path.empty() || files.empty()) {
        ExportUsage(std::cerr);
        return 2;
    }
    // The defaults are needed even without --world, since ExportBegin takes the radius from this
    // world in either case.
    SimWorld world;
    WorldDefaults(world);
    std::vector<SceneSegment> walls;
    if (!world_path.empty()) {
        std::string why;
        if (LoadWorld(world_path, world, why) != 0) {
            std::cerr << "l0rec: " << why << "\n";
            return 1;
        }
        walls = WorldSceneSegments(world);
    }
    // O_TRUNC empties an existing file at this point. Arguments and world are therefore checked
    // first: a typing error leaves an earlier export as it was.
    const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::cerr << "l0rec: cannot write " << out_path << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    // Keeps the errno of the failed write, because the calls made before the message is printed,
    // close among them, may overwrite it.
    int write_errno = 0;
    McapWriter writer(
        [&](const uint8_t* p, size_t n) {
            if (WriteAll(fd, p, n)) return true;
            write_errno = errno;
            return false;
        },
        compression);
    std::vector<McapChannelInfo> channels;
    // Channel ids are the topic index plus one, so topic 0 becomes channel 1. The sink below adds
    // the same one, and the two must change together.
    for (int t = 0; t < TOPIC_Count; ++t) {
        const FoxgloveChannelDef& c = FOXGLOVE_CHANNELS[t];
        channels.push_back(McapChannelInfo{static_cast<uint16_t>(t + 1), c.topic,
                                           FOXGLOVE_MESSAGE_ENCODING, c.schema_name,
                                           FOXGLOVE_SCHEMA_ENCODING, c.schema});
    }
    int rc = writer.Open("l0rec " L0REC_VERSION, channels);
    RecordingExport e;
    ExportBegin(e, walls, world.radius_mm);
    const ExportSink sink = [&](int topic, int64_t t_ns, const std::string& json) {
        // Once a call has failed, later messages are dropped and rc keeps the first error, which
        // picks the message at the end.
        if (rc != MCAP_OK) return;
        // The writer gets unsigned times, so a negative one is held at 0 instead of wrapping to a
        // huge value.
        const uint64_t t = t_ns < 0 ? 0 : static_cast<uint64_t>(t_ns);
        rc = writer.Add(static_cast<uint16_t>(topic + 1), t, t, json.data(), json.size());
    };
    std::string err;
    bool read_failed = false;
    bool left_out = false;
    // All files feed the same export state, which is what makes them one recording. Each record
    // goes to the sink as it is read, with no list of them built up here.
    for (const std::string& f : files) {
        RecordingFile file;
        if (ReadRecordingEach(
                f, [&](const RecordEntry& r) { ExportRecord(e, r, sink); }, file, err) != 0) {
            read_failed = true;
            break;
        }
        if (file.foreign > 0) {
            const std::string text = ForeignPacketsText(ForeignPackets{f, file.foreign});
            std::cerr << "l0rec: " << text << "\n";
            ExportLeftOut(e, text, sink);
            left_out = true;
        }
        // A file cut inside a block is what a node that died while writing leaves.
        if (file.cut) {
            std::cerr << "l0rec: " << f
                      << " ends inside a block; exported up to its last whole record\n";
            ExportCutShort(e, f, sink);
        }
    }
    // ExportFinish gets the sink and can still add messages, so it must run before the writer is
    // closed. After a read error both steps are skipped, as the output is going to be deleted.
    if (!read_failed) ExportFinish(e, sink);
    if (rc == MCAP_OK && !read_failed) rc = writer.Close();
    // The result of close counts too, since a file system may report a failed write only then.
    const bool closed = close(fd) == 0;
    if (read_failed || rc != MCAP_OK || !closed) {
        if (read_failed)
            std::cerr << "l0rec: " << err << "\n";
        else if (rc == MCAP_ERR_Write || !closed)
            std::cerr << "l0rec: cannot write " << out_path << ": "
                      << std::strerror(write_errno != 0 ? write_errno : errno) << "\n";
        else
            std::cerr << "l0rec: cannot compress a chunk of " << out_path << "\n";
        // An incomplete output is removed, so a file at this path after a failed export cannot be
        // mistaken for a finished one.
        unlink(out_path.c_str());
        return 1;
    }
    const McapStatistics& s = writer.Statistics();
    std::cout << "l0rec: " << out_path << ": " << s.message_count << " messages in "
              << s.chunk_count << (s.chunk_count == 1 ? " chunk" : " chunks") << " ("
              << (compression == MCAP_COMPRESS_None ? "none" : McapCompressionName(compression))
              << "), " << writer.BytesWritten() << " bytes, from " << e.counts.records
              << " records: " << e.counts.good << " good frames, " << e.counts.broken << " broken, "
              << e.counts.noise_bytes << " noise bytes, " << e.counts.sent
              << " command frames sent\n";
    // The file is written, but what was left out makes it incomplete: a script must know.
    return left_out ? 1 : 0;
}
