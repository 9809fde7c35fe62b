#include "FlightRecorder.h"

#include "NodeControl.h"

#include "MyHeader.h"
#include "NodeClock.h"
#include "logmodule.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

const char FILE_PREFIX[] = "flight";
const char FILE_SUFFIX[] = ".pcapng";
// "_20261216-135936.123456", the shape of a time_filename_str() text.
const char TIME_SHAPE[] = "_99999999-999999.999999";
// A batch is written once it holds this much, so that one stalled drain cannot grow it without
// bound.
constexpr size_t FLUSH_BYTES = 64 * 1024;

bool IsDirectory(const std::string& path) {
    struct stat sb;
    return stat(path.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

// Creates the directories on the way to `dir`: 0, or the errno of the step that failed.
int MakeDirectories(const std::string& dir) {
    int first_error = 0;
    for (size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
        const std::string part = dir.substr(0, pos);
        if (!part.empty() && part != "." && part != ".." && mkdir(part.c_str(), DIR_MODE) != 0 &&
            errno != EEXIST && first_error == 0)
            first_error = errno;
        if (pos == std::string::npos) break;
    }
    if (IsDirectory(dir)) return 0;
    return first_error != 0 ? first_error : ENOTDIR;
}

// Why `dir` is no directory, in words: a link that leads nowhere says so and where it points.
std::string NoDirectoryText(const std::string& dir, int err) {
    struct stat sb;
    char target[4096];
    if (lstat(dir.c_str(), &sb) == 0 && S_ISLNK(sb.st_mode) && stat(dir.c_str(), &sb) != 0) {
        const ssize_t n = readlink(dir.c_str(), target, sizeof target - 1);
        const std::string to = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
        return "it is a symbolic link to " + to + ", which does not exist";
    }
    return std::strerror(err);
}

void PruneRecordings(const std::string& dir, uint64_t cap, uint64_t reserve) {
    std::vector<RecordingFileInfo> files;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (struct dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (!IsRecordingFileName(name)) continue;
        struct stat sb;
        if (lstat((dir + "/" + name).c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
        files.push_back({name, static_cast<uint64_t>(sb.st_size)});
    }
    closedir(d);
    for (const std::string& name : RecordingFilesToRemove(files, cap, reserve))
        unlink((dir + "/" + name).c_str());
}

// One line on standard error with one write, so that no other thread's output lands inside it.
void SayOnStderr(const std::string& text, const char* prefix = "Error-Level-0: ") {
    const std::string line = prefix + text + "\n";
    ssize_t n;
    do {
        n = write(STDERR_FILENO, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
}

RecordEntry Note(uint8_t cause, uint32_t seq) {
    RecordEntry r;
    std::memset(&r, 0, sizeof r);
    r.kind = REC_Note;
    r.cause = cause;
    r.seq = seq;
    r.monotonic_ns = MonotonicNs();
    r.realtime_ns = RealtimeNs();
    return r;
}

}  // namespace

// ---- RecordRing

RecordRing::RecordRing(size_t slots) : m_slots(new Slot[slots]), m_mask(slots - 1) {
    for (size_t i = 0; i < slots; ++i) m_slots[i].turn.store(i, std::memory_order_relaxed);
}

bool RecordRing::Push(const RecordEntry& r) {
    uint64_t pos = m_head.load(std::memory_order_relaxed);
    Slot* slot;
    for (;;) {
        slot = &m_slots[pos & m_mask];
        const uint64_t turn = slot->turn.load(std::memory_order_acquire);
        const int64_t diff = static_cast<int64_t>(turn) - static_cast<int64_t>(pos);
        if (diff == 0) {
            if (m_head.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
        } else if (diff < 0) {
            // The consumer has not freed this slot yet: the ring is full.
            m_dropped.fetch_add(1, std::memory_order_relaxed);
            return false;
        } else {
            pos = m_head.load(std::memory_order_relaxed);
        }
    }
    slot->record = r;
    slot->record.seq = static_cast<uint32_t>(pos);
    slot->turn.store(pos + 1, std::memory_order_release);
    return true;
}

bool RecordRing::Pop(RecordEntry& out) {
    Slot& slot = m_slots[m_tail & m_mask];
    if (slot.turn.load(std::memory_order_acquire) != m_tail + 1) return false;
    out = slot.record;
    slot.turn.store(m_tail + m_mask + 1, std::memory_order_release);
    ++m_tail;
    return true;
}

// ---- Files

std::string RecordingFileName(const std::string& time_text) {
    return FILE_PREFIX + time_text + FILE_SUFFIX;
}

bool IsRecordingFileName(const std::string& name) {
    const size_t prefix = sizeof FILE_PREFIX - 1, suffix = sizeof FILE_SUFFIX - 1;
    const size_t shape = sizeof TIME_SHAPE - 1;
    if (name.size() != prefix + shape + suffix) return false;
    if (name.compare(0, prefix, FILE_PREFIX) != 0) return false;
    if (name.compare(prefix + shape, suffix, FILE_SUFFIX) != 0) return false;
    for (size_t i = 0; i < shape; ++i) {
        const char c = name[prefix + i];
        if (TIME_SHAPE[i] == '9' ? (c < '0' || c > '9') : c != TIME_SHAPE[i]) return false;
    }
    return true;
}

uint64_t RecordingFileShare(uint64_t cap) {
    return cap / 8;
}

std::vector<std::string> RecordingFilesToRemove(std::vector<RecordingFileInfo> files, uint64_t cap,
                                                uint64_t reserve) {
    std::sort(
        files.begin(), files.end(),
        [](const RecordingFileInfo& a, const RecordingFileInfo& b) { return a.name < b.name; });
    uint64_t total = reserve;
    for (const RecordingFileInfo& f : files) total += f.size;
    std::vector<std::string> remove;
    for (const RecordingFileInfo& f : files) {
        if (total <= cap) break;
        remove.push_back(f.name);
        total -= f.size;
    }
    return remove;
}

// ---- RecordingWriter

RecordingWriter::RecordingWriter(const RecorderSettings& settings)
    : m_settings(settings), m_share(RecordingFileShare(settings.max_bytes)) {}

RecordingWriter::~RecordingWriter() {
    if (m_fd >= 0) {
        Flush();
        close(m_fd);
    }
}

bool RecordingWriter::Fail(const std::string& what, int err) {
    m_error = what + ": " + std::strerror(err);
    m_errno = err;
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    m_buffer.clear();
    return false;
}

bool RecordingWriter::Flush() {
    if (m_buffer.empty() || m_fd < 0) return true;
    const uint64_t whole = m_size - m_buffer.size();
    // One write for the batch; a short one (a disk that took what fit) is followed by another
    // for the rest, which then says why.
    size_t done = 0;
    int err = 0;
    while (done < m_buffer.size()) {
        const ssize_t n = write(m_fd, m_buffer.data() + done, m_buffer.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (err != 0) {
        // The torn block goes, so that nothing written later could ever follow it.
        if (done > 0 && ftruncate(m_fd, static_cast<off_t>(whole)) != 0) {
            // It stays at the end then, where readers take it for a cut file.
        }
        if (whole == 0) unlink(m_path.c_str());
        return Fail("Cannot write the recording " + m_path, err);
    }
    m_total += m_buffer.size();
    m_buffer.clear();
    return true;
}

bool RecordingWriter::OpenNext(const RecordEntry& first) {
    if (m_fd >= 0) {
        if (!Flush()) return false;
        close(m_fd);
        m_fd = -1;
    }
    PruneRecordings(m_settings.dir, m_settings.max_bytes, m_share);
    m_path = m_settings.dir + "/" + RecordingFileName(time_filename_str());
    m_fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, FILE_MODE);
    if (m_fd < 0) return Fail("Cannot create the recording " + m_path, errno);
    AppendSectionHeader(m_buffer, m_settings.application);
    AppendInterfaceDescription(m_buffer, m_settings.port);
    RecordEntry note = Note(m_files == 0 ? REC_CAUSE_Start : REC_CAUSE_Continued, m_next_seq);
    // Dated as the record it opens for, so that a file's packets keep their order in time.
    note.monotonic_ns = first.monotonic_ns;
    note.realtime_ns = first.realtime_ns;
    note.pid = static_cast<int32_t>(getpid());
    note.value = static_cast<int32_t>(m_files);
    AppendRecordPacket(m_buffer, note);
    m_size = m_buffer.size();
    ++m_files;
    return true;
}

bool RecordingWriter::Write(const std::vector<RecordEntry>& records) {
    if (!m_error.empty()) return false;
    for (const RecordEntry& r : records) {
        const size_t packet = RecordPacketSize(r.kind, r.len);
        // A file holds at least one record whatever the share, so that a tiny cap still records.
        if (m_fd < 0 || m_size + packet > m_share) {
            if (!OpenNext(r)) return false;
        }
        AppendRecordPacket(m_buffer, r);
        m_size += packet;
        m_next_seq = r.seq + 1;
        if (m_buffer.size() >= FLUSH_BYTES && !Flush()) return false;
    }
    return Flush();
}

// ---- FlightRecorder

FlightRecorder::~FlightRecorder() {
    Stop();
    if (m_bell >= 0) close(m_bell);
}

int FlightRecorder::Start(const RecorderSettings& settings) {
    if (m_thread.joinable()) return 0;
    m_settings = settings;
    const int err = MakeDirectories(settings.dir);
    if (err != 0) {
        Failed("Cannot create the recording directory " + settings.dir + ": " +
               NoDirectoryText(settings.dir, err));
        std::lock_guard<std::mutex> lock(m_status_mutex);
        m_status = RecorderStatus{RECORDER_Stopped, err, 0, settings.dir};
        return -1;
    }
    if (!m_ring) m_ring.reset(new RecordRing());
    // Without it the writer drains on its clock alone.
    if (m_bell < 0) m_bell = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_stopping.store(false);
    m_on.store(true, std::memory_order_release);
    m_thread = std::thread(&FlightRecorder::Run, this);
    return 0;
}

void FlightRecorder::Stop() {
    if (!m_thread.joinable()) return;
    m_on.store(false, std::memory_order_release);
    m_stopping.store(true);
    Ring();
    m_thread.join();
}

void FlightRecorder::Ring() {
    if (m_bell < 0) return;
    const uint64_t one = 1;
    const int saved_errno = errno;
    ssize_t n = write(m_bell, &one, sizeof one);
    (void)n;  // a full counter is a ring already pending
    errno = saved_errno;
}

bool FlightRecorder::WaitToDrain(bool idle) {
    int timeout = RECORDER_DRAIN_MS;
    // Both sides swap the one word: a record pushed before the writer says it sleeps is news to
    // it, one pushed after finds it asleep and rings.
    if (idle && m_bell >= 0)
        timeout = m_news.exchange(WRITER_Asleep) == WRITER_News ? 0 : RECORDER_IDLE_MS;
    if (!m_stopping.load()) {
        pollfd p = {m_bell, POLLIN, 0};
        poll(&p, m_bell >= 0 ? 1 : 0, timeout);
        uint64_t rings;
        if (m_bell >= 0) {
            ssize_t n = read(m_bell, &rings, sizeof rings);
            (void)n;
        }
    }
    return m_stopping.load();
}

void FlightRecorder::Failed(const std::string& text, bool retrying) {
    // Start and the writer thread, which never run at once, are the only callers. A writer that
    // tries again keeps the producers recording into the ring meanwhile.
    if (!retrying) m_on.store(false, std::memory_order_release);
    char every[32];
    std::snprintf(every, sizeof every, "%g", m_settings.retry_s);
    const std::string said = text + "; the node runs on without recording" +
                             (retrying ? std::string(", trying again every ") + every + " s" : "");
    SayOnStderr(said);
    Tell(said, true);
}

RecorderStatus FlightRecorder::Status() const {
    std::lock_guard<std::mutex> lock(m_status_mutex);
    return m_status;
}

void FlightRecorder::SetStatus(uint32_t state, int32_t err, const RecordingWriter& writer) {
    std::lock_guard<std::mutex> lock(m_status_mutex);
    m_status = RecorderStatus{state, err, writer.FileBytes(), writer.Path()};
}

void FlightRecorder::Tell(const std::string& text, bool is_error) {
    std::lock_guard<std::mutex> lock(m_news_mutex);
    m_log_news.emplace_back(text, is_error);
}

bool FlightRecorder::TakeFailure(std::string& text, bool* is_error) {
    std::lock_guard<std::mutex> lock(m_news_mutex);
    if (m_log_news.empty()) return false;
    text = m_log_news.front().first;
    if (is_error != nullptr) *is_error = m_log_news.front().second;
    m_log_news.erase(m_log_news.begin());
    return true;
}

void FlightRecorder::Run() {
    pthread_setname_np(pthread_self(), RECORDER_THREAD_NAME);
    // The writer's disk writes must never hold the node's loop off a core: it leaves a
    // real-time policy the node may run under (docs/PERFORMANCE.md) and takes the lowest
    // priority of its own (a thread's nice value on Linux), still above idle, so that a busy
    // machine slows it but cannot stop it.
    const sched_param normal{0};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), RECORDER_NICE);
    RecordingWriter writer(m_settings);
    std::vector<RecordEntry> batch;
    batch.reserve(RECORDER_RING_SLOTS);
    uint32_t dropped_noted = 0;
    bool idle = false;
    // While a failure stops the writing: since when, the tries made, the records gone.
    double stopped_at = -1;
    uint64_t tries = 1;
    uint64_t lost = 0;
    for (;;) {
        const bool stopping = WaitToDrain(idle);
        batch.clear();
        RecordEntry r;
        // At most one ring's worth: producers that keep it full must not keep the writer here.
        while (batch.size() < RECORDER_RING_SLOTS && m_ring->Pop(r)) batch.push_back(r);
        // The records lost came after those the ring held.
        const uint32_t dropped = m_ring->Dropped();
        if (dropped != dropped_noted) {
            RecordEntry note = Note(REC_CAUSE_Dropped, batch.empty() ? 0 : batch.back().seq + 1);
            note.value = static_cast<int32_t>(dropped - dropped_noted);
            batch.push_back(note);
            dropped_noted = dropped;
        }
        if (!batch.empty()) {
            const double now = MonotonicNs() * 1e-9;
            if (stopped_at < 0) {
                if (!writer.Write(batch)) {
                    Failed(writer.Error(), true);
                    SetStatus(RECORDER_Stopped, writer.ErrorNumber(), writer);
                    stopped_at = now;
                    lost = batch.size();
                }
            } else if (now - stopped_at >= m_settings.retry_s * tries) {
                ++tries;
                writer.Resume();
                if (writer.Write(batch)) {
                    char text[96];
                    std::snprintf(text, sizeof text, " after %.0f s, %llu records lost meanwhile",
                                  now - stopped_at, static_cast<unsigned long long>(lost));
                    const std::string said = "Recording again to " + writer.Path() + text;
                    SayOnStderr(said, "Info-Level-0: ");
                    Tell(said, false);
                    stopped_at = -1;
                    tries = 1;
                    SetStatus(RECORDER_Recording, 0, writer);
                } else {
                    lost += batch.size();
                }
            } else {
                lost += batch.size();
            }
        }
        m_bytes.store(writer.BytesWritten(), std::memory_order_relaxed);
        if (stopped_at < 0 && !batch.empty()) SetStatus(RECORDER_Recording, 0, writer);
        if (stopping) {
            if (stopped_at < 0) SetStatus(RECORDER_Off, 0, writer);
            return;
        }
        idle = batch.empty();
    }
}

namespace {
// Set on the node's loop thread: its records wake a sleeping writer only once the frame they
// came with is published, so that the writer's wake-up never comes between the two.
thread_local bool t_defer_ring = false;
}  // namespace

void FlightRecorder::Push(RecordEntry& r) {
    r.monotonic_ns = MonotonicNs();
    r.realtime_ns = RealtimeNs();
    if (!m_ring->Push(r)) return;
    if (m_news.exchange(WRITER_News) != WRITER_Asleep) return;
    if (t_defer_ring) {
        m_ring_due.store(true, std::memory_order_relaxed);
    } else {
        Ring();
    }
}

void FlightRecorder::DeferRings(bool defer) {
    t_defer_ring = defer;
}

void FlightRecorder::RingIfDue() {
    if (m_ring_due.exchange(false, std::memory_order_relaxed)) Ring();
}

void FlightRecorder::Traffic(const PortTraffic& t) {
    if (!On()) return;
    RecordEntry r;
    std::memset(&r, 0, sizeof r);
    switch (t.kind) {
        case TRAFFIC_Good:
            r.kind = REC_FrameGood;
            break;
        case TRAFFIC_Broken:
            r.kind = REC_FrameBroken;
            r.cause =
                t.len > 0 && t.bytes[0] != Frame_Head_STM2ARM ? REC_CAUSE_Head : REC_CAUSE_Crc;
            break;
        case TRAFFIC_Noise:
            r.kind = REC_Noise;
            r.cause = REC_CAUSE_Head;
            break;
        case TRAFFIC_Cut:
            r.kind = REC_FrameBroken;
            r.cause = REC_CAUSE_Length;
            break;
        case TRAFFIC_Written:
            r.kind = REC_FrameSent;
            r.cause = t.result == static_cast<long>(t.len) ? REC_CAUSE_None : REC_CAUSE_WriteFailed;
            r.value = static_cast<int32_t>(t.result);
            // A motion frame (no system command) carries its serial in bytes 4 and 5.
            if (t.len >= 6 && t.bytes[1] == 0)
                r.serial = static_cast<uint16_t>((t.bytes[4] << 8) | t.bytes[5]);
            break;
        case TRAFFIC_Opened:
            r.kind = REC_PortOpened;
            break;
        case TRAFFIC_Closed:
            r.kind = REC_PortClosed;
            r.value = static_cast<int32_t>(t.result);
            break;
        default:
            return;
    }
    // A run longer than a record (noise read in one go) goes in pieces, so no byte is lost.
    size_t done = 0;
    do {
        r.len = static_cast<uint8_t>(std::min(t.len - done, RECORD_MAX_BYTES));
        if (r.len > 0) std::memcpy(r.bytes, t.bytes + done, r.len);
        done += r.len;
        Push(r);
    } while (done < t.len && t.kind != TRAFFIC_Written);
}

void FlightRecorder::QueueCommand(const char* message, long len) {
    if (!On() || len < 0) return;
    RecordEntry r;
    std::memset(&r, 0, sizeof r);
    r.kind = REC_QueueCommand;
    r.value = static_cast<int32_t>(std::min<long>(len, INT32_MAX));
    r.len = static_cast<uint8_t>(std::min(static_cast<size_t>(len), RECORD_MAX_BYTES));
    std::memcpy(r.bytes, message, r.len);
    // The command record's serial number leads it, in the host's order.
    if (len >= 2) std::memcpy(&r.serial, message, sizeof r.serial);
    Push(r);
}

void FlightRecorder::SignalCommand(int signum, pid_t sender, int value) {
    if (!On()) return;
    RecordEntry r;
    std::memset(&r, 0, sizeof r);
    r.kind = REC_SignalCommand;
    r.signum = signum;
    r.pid = static_cast<int32_t>(sender);
    r.value = value;
    Push(r);
}

// ---- The node's recorder

namespace {

// Never destroyed: the node ends with _exit while its threads may still report traffic.
FlightRecorder& NodeRecorder() {
    static FlightRecorder* recorder = new FlightRecorder;
    return *recorder;
}

void OnPortTraffic(void* context, const PortTraffic& t) {
    static_cast<FlightRecorder*>(context)->Traffic(t);
}

}  // namespace

int FlightRecorder_Start(const RecorderSettings& settings, COM_UART& port) {
    FlightRecorder& recorder = NodeRecorder();
    if (recorder.Start(settings) != 0) return -1;
    port.SetObserver(OnPortTraffic, &recorder);
    return 0;
}

void FlightRecorder_Stop(COM_UART& port) {
    port.CutPending();
    NodeRecorder().Stop();
}

void FlightRecorder_QueueCommand(const char* message, long len) {
    NodeRecorder().QueueCommand(message, len);
}

void FlightRecorder_SignalCommand(int signum, pid_t sender, int value) {
    NodeRecorder().SignalCommand(signum, sender, value);
}

void FlightRecorder_DeferRings(bool defer) {
    FlightRecorder::DeferRings(defer);
}

void FlightRecorder_RingIfDue() {
    NodeRecorder().RingIfDue();
}

RecorderStatus FlightRecorder_Status() {
    return NodeRecorder().Status();
}

void FlightRecorder_LogFailure(log_t& log) {
    std::string text;
    bool is_error = true;
    while (NodeRecorder().TakeFailure(text, &is_error))
        log.fs(is_error ? ERROR : INFO) << text << std::endl;
}
