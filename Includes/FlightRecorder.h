// The node's flight recorder: every byte the serial port reads and writes, every command taken
// from the queue or a signal, into rotating pcapng files (RecordingFormat). The threads that see
// the traffic only copy a record into a bounded ring and never wait; a writer thread of its own
// drains the ring to disk. A full ring drops records and counts them; a file that cannot be
// written stops the recording with one line on standard error and one in the node's log, the
// node runs on, and the writer tries a new file every RECORDER_RETRY_S, saying so when it
// records again.
#ifndef FLIGHTRECORDER_H
#define FLIGHTRECORDER_H

#include "RecordingFormat.h"
#include "SerialLink.h"

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class log_t;

constexpr uint32_t RECORDER_MAX_MB_DEFAULT = 16;
// Records the ring holds: ten seconds of the line at its full rate, should the disk stall.
constexpr size_t RECORDER_RING_SLOTS = 4096;
// How often the writer drains the ring while records come.
constexpr int RECORDER_DRAIN_MS = 50;
// A writer that found the ring empty sleeps until the next record rings for it; this only
// bounds that sleep.
constexpr int RECORDER_IDLE_MS = 1000;
// How often a writer stopped by a file it could not write tries again.
constexpr double RECORDER_RETRY_S = 10.0;
// The writer thread's nice value: below every other thread of the node.
constexpr int RECORDER_NICE = 19;
// The writer thread's name, as top -H and /proc/<pid>/task/*/comm show it.
constexpr const char RECORDER_THREAD_NAME[] = "l0-recorder";

// Bounded ring of records between any number of producers and one consumer. A producer claims a
// slot with one compare-and-swap and publishes it with one store; it never waits for the
// consumer or another producer.
class RecordRing {
public:
    explicit RecordRing(size_t slots = RECORDER_RING_SLOTS);  // a power of two
    RecordRing(const RecordRing&) = delete;
    RecordRing& operator=(const RecordRing&) = delete;

    // Copies `r` in, numbered with its place in the run (r.seq is set); false and counted
    // when the ring is full.
    bool Push(const RecordEntry& r);
    // The oldest record, for the one consumer; false when none is ready.
    bool Pop(RecordEntry& out);
    // Records refused so far.
    uint32_t Dropped() const { return m_dropped.load(std::memory_order_relaxed); }

private:
    struct Slot {
        std::atomic<uint64_t> turn;
        RecordEntry record;
    };
    std::unique_ptr<Slot[]> m_slots;
    uint64_t m_mask;
    std::atomic<uint64_t> m_head{0};  // next slot to claim
    uint64_t m_tail = 0;              // next slot to read, the consumer's own
    std::atomic<uint32_t> m_dropped{0};
};

// Where the recordings go and how much room they may take.
struct RecorderSettings {
    std::string dir;
    uint64_t max_bytes;       // all recording files in `dir` together, earlier runs' included
    std::string application;  // "level0_node 0.1.0", in each file's section header
    std::string port;         // the serial port, in each file's interface description
    // After a file could not be written (a full disk), the writer tries again this often.
    double retry_s = RECORDER_RETRY_S;
};

// "flight_<time>.pcapng"; `time_text` as time_filename_str() gives it.
std::string RecordingFileName(const std::string& time_text);
bool IsRecordingFileName(const std::string& name);

// A file is closed at an eighth of the cap, as the logs are, and the next one begun.
uint64_t RecordingFileShare(uint64_t cap);

struct RecordingFileInfo {
    std::string name;
    uint64_t size;
};
// The oldest files to remove so that the others and `reserve` bytes more fit into `cap`. Names
// sort by their time.
std::vector<std::string> RecordingFilesToRemove(std::vector<RecordingFileInfo> files, uint64_t cap,
                                                uint64_t reserve);

// The files of one run: whole blocks only, appended with one write() per batch of whole
// blocks; a write that fails or comes up short is cut back to the last whole block, so a file
// never holds a torn block before a whole one.
class RecordingWriter {
public:
    explicit RecordingWriter(const RecorderSettings& settings);
    ~RecordingWriter();
    RecordingWriter(const RecordingWriter&) = delete;
    RecordingWriter& operator=(const RecordingWriter&) = delete;

    // Appends the records' packets, opening the first file (whose first packet is a start note
    // with this process's pid) and the next ones as the share fills. false once a file could not
    // be made or written: Error() says which and why, and nothing is written after.
    bool Write(const std::vector<RecordEntry>& records);
    // After a failure: the next Write begins a new file.
    void Resume() {
        m_error.clear();
        m_errno = 0;
    }
    const std::string& Error() const { return m_error; }
    int ErrorNumber() const { return m_errno; }
    // The file being written, "" before the first.
    const std::string& Path() const { return m_path; }
    uint64_t BytesWritten() const { return m_total; }
    uint64_t FileBytes() const { return m_fd >= 0 ? m_size - m_buffer.size() : 0; }

private:
    bool OpenNext(const RecordEntry& first);
    bool Flush();
    bool Fail(const std::string& what, int err);

    RecorderSettings m_settings;
    uint64_t m_share;
    int m_fd = -1;
    std::string m_path;
    uint64_t m_size = 0;   // of the file being written
    uint64_t m_total = 0;  // of the run
    uint32_t m_files = 0;
    uint32_t m_next_seq = 0;
    std::vector<uint8_t> m_buffer;
    std::string m_error;
    int m_errno = 0;
};

// How the recorder fares, for the node's control object: its RecorderRunState (NodeControl.h),
// the errno that stopped it, the file written (or the last one) and its bytes.
struct RecorderStatus {
    uint32_t state;
    int32_t err;
    uint64_t bytes;
    std::string file;
};

// A recorder: the ring, the writer and its thread. The node has one (below); the tests make
// their own.
class FlightRecorder {
public:
    FlightRecorder() = default;
    ~FlightRecorder();
    FlightRecorder(const FlightRecorder&) = delete;
    FlightRecorder& operator=(const FlightRecorder&) = delete;

    // Makes the directory and starts the writer. -1 when the directory cannot be made; the
    // reason, once, on standard error and for the log.
    int Start(const RecorderSettings& settings);
    // Writes what the ring still holds and ends the writer.
    void Stop();
    bool On() const { return m_on.load(std::memory_order_acquire); }

    // The producers' side; each does nothing while the recorder is off.
    void Traffic(const PortTraffic& t);
    void QueueCommand(const char* message, long len);
    void SignalCommand(int signum, pid_t sender, int value);

    // What the writer has to tell the node's log (a failure, the recording again), oldest
    // first, each once: true and its text while there is one.
    bool TakeFailure(std::string& text, bool* is_error = nullptr);
    uint32_t Dropped() const { return m_ring ? m_ring->Dropped() : 0; }
    uint64_t BytesWritten() const { return m_bytes.load(std::memory_order_relaxed); }
    RecorderStatus Status() const;
    // For the calling thread: a record that would wake the sleeping writer leaves that to
    // RingIfDue, which the thread calls once what it does with the traffic is done.
    static void DeferRings(bool defer);
    void RingIfDue();

private:
    void Run();
    // Until the next drain is due: RECORDER_DRAIN_MS after records, until a record or a stop
    // after none. True once a stop is asked for.
    bool WaitToDrain(bool idle);
    void Ring();
    void Push(RecordEntry& r);
    void Failed(const std::string& text, bool retrying = false);
    void Tell(const std::string& text, bool is_error);

    RecorderSettings m_settings;
    std::unique_ptr<RecordRing> m_ring;
    std::atomic<bool> m_on{false};
    std::thread m_thread;
    int m_bell = -1;  // eventfd: a stop, or a record for a sleeping writer
    enum { WRITER_Awake, WRITER_News, WRITER_Asleep };
    std::atomic<int> m_news{WRITER_Awake};
    std::atomic<bool> m_stopping{false};
    std::atomic<uint64_t> m_bytes{0};
    void SetStatus(uint32_t state, int32_t err, const RecordingWriter& writer);
    std::atomic<bool> m_ring_due{false};  // a deferred ring is owed to the writer
    mutable std::mutex m_status_mutex;    // guards m_status
    RecorderStatus m_status{0, 0, 0, ""};
    std::mutex m_news_mutex;                               // guards m_log_news
    std::vector<std::pair<std::string, bool>> m_log_news;  // text, is an error
};

// The node's recorder, hooked to its port by FlightRecorder_Start; the hooks in the node call
// the functions below, which do nothing while it is off.
int FlightRecorder_Start(const RecorderSettings& settings, COM_UART& port);
// Called once the port is read no more: the bytes it read and never settled are recorded first.
void FlightRecorder_Stop(COM_UART& port);
void FlightRecorder_QueueCommand(const char* message, long len);
void FlightRecorder_SignalCommand(int signum, pid_t sender, int value);
// The recording's failure as one ERROR line in the node's log; the main loop calls it each poll.
void FlightRecorder_LogFailure(log_t& log);
// The node's loop: its records ring the writer after the frame is published (FlightRecorder's
// DeferRings and RingIfDue).
void FlightRecorder_DeferRings(bool defer);
void FlightRecorder_RingIfDue();
// How the node's recorder fares (state 0, off, when it was never started).
RecorderStatus FlightRecorder_Status();

#endif
