// Linked into every executable of the sanitize tree. The sanitizers hand each
// report's SUMMARY line to __sanitizer_report_error_summary (AddressSanitizer,
// LeakSanitizer and UndefinedBehaviorSanitizer alike); this one prints it as
// the runtime's own does and also records it in the tree's report folder, so
// that scripts/test fails the run on a report from a process whose standard
// error nobody read, and on one started with a cleared environment.
//
// The record is <HALCYTE_SANITIZER_REPORTS>/report.<pid>, a line of JSON per
// report: {"summary": "...", "processes": [{"pid", "exe", "args"}, ...]}, the
// process itself first, then each parent up to the first process, so that the
// summary can tell which test started it.
//
// It runs inside the sanitizer's report, so it takes no locks of the C
// library, allocates nothing and goes to the kernel directly. Built without
// the sanitizers' instrumentation.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

namespace {

// Bytes into a fixed buffer; what does not fit is dropped.
struct Text {
  char* data;
  std::size_t capacity;
  std::size_t used = 0;

  void put(const char* text, std::size_t size) {
    for (std::size_t i = 0; i < size && used + 1 < capacity; ++i) data[used++] = text[i];
    data[used] = '\0';
  }
  void put(const char* text) {
    while (*text) put(text++, 1);
  }
  void putNumber(long value) {
    char digits[24];
    int count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0);
    while (count > 0) put(&digits[--count], 1);
  }
  // A JSON string: quotes, backslashes and control bytes escaped.
  void putString(const char* text, std::size_t size) {
    static const char hex[] = "0123456789abcdef";
    put("\"");
    for (std::size_t i = 0; i < size; ++i) {
      auto byte = static_cast<unsigned char>(text[i]);
      if (byte == '"' || byte == '\\') {
        char escaped[2] = {'\\', static_cast<char>(byte)};
        put(escaped, 2);
      } else if (byte < 0x20) {
        char escaped[6] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 15]};
        put(escaped, 6);
      } else {
        put(&text[i], 1);
      }
    }
    put("\"");
  }
};

char recordBuffer[1 << 18];
char scratch[1 << 16];
int busy = 0;

// "/proc/<pid>/<leaf>".
struct ProcPath {
  char data[64];
  ProcPath(long pid, const char* leaf) {
    Text path{data, sizeof data};
    path.put("/proc/");
    path.putNumber(pid);
    path.put("/");
    path.put(leaf);
  }
};

// Up to sizeof scratch bytes of a /proc file into scratch; -1 when it cannot be read.
long readProc(long pid, const char* leaf) {
  ProcPath path(pid, leaf);
  long fd = syscall(SYS_openat, AT_FDCWD, path.data, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  long total = 0;
  while (total < static_cast<long>(sizeof scratch)) {
    long got = syscall(SYS_read, fd, scratch + total, sizeof scratch - total);
    if (got <= 0) break;
    total += got;
  }
  syscall(SYS_close, fd);
  return total;
}

// The parent's pid from /proc/<pid>/stat: the fourth field, after the
// executable's name in parentheses (which may hold anything).
long parentOf(long pid) {
  long size = readProc(pid, "stat");
  long close = -1;
  for (long i = 0; i < size; ++i)
    if (scratch[i] == ')') close = i;
  if (close < 0) return 0;
  long at = close + 2;
  while (at < size && scratch[at] != ' ') ++at;  // the state letter
  long parent = 0;
  for (++at; at < size && scratch[at] >= '0' && scratch[at] <= '9'; ++at) parent = parent * 10 + (scratch[at] - '0');
  return parent;
}

void putProcess(Text& record, long pid) {
  record.put("{\"pid\":");
  record.putNumber(pid);
  record.put(",\"exe\":");
  ProcPath exe(pid, "exe");
  long size = syscall(SYS_readlinkat, AT_FDCWD, exe.data, scratch, sizeof scratch);
  record.putString(scratch, size > 0 ? static_cast<std::size_t>(size) : 0);
  record.put(",\"args\":[");
  size = readProc(pid, "cmdline");
  long start = 0;
  for (long i = 0; i < size; ++i) {
    if (scratch[i] != '\0') continue;
    if (start > 0) record.put(",");
    record.putString(scratch + start, static_cast<std::size_t>(i - start));
    start = i + 1;
  }
  record.put("]}");
}

}  // namespace

extern "C" void __sanitizer_report_error_summary(const char* summary) {
  std::size_t length = 0;
  while (summary[length] != '\0') ++length;
  syscall(SYS_write, 2, summary, length);
  syscall(SYS_write, 2, "\n", 1);

  // One report at a time: UndefinedBehaviorSanitizer may report from two threads.
  while (__atomic_exchange_n(&busy, 1, __ATOMIC_ACQUIRE)) {
  }
  long self = syscall(SYS_getpid);
  Text record{recordBuffer, sizeof recordBuffer};
  record.put("{\"summary\":");
  record.putString(summary, length);
  record.put(",\"processes\":[");
  long pid = self;
  for (int depth = 0; pid > 0 && depth < 64; ++depth) {
    if (depth > 0) record.put(",");
    putProcess(record, pid);
    if (pid == 1) break;
    pid = parentOf(pid);
  }
  record.put("]}\n");

  syscall(SYS_mkdirat, AT_FDCWD, HALCYTE_SANITIZER_REPORTS, 0777);
  char pathBuffer[4096];
  Text path{pathBuffer, sizeof pathBuffer};
  path.put(HALCYTE_SANITIZER_REPORTS "/report.");
  path.putNumber(self);
  long fd = syscall(SYS_openat, AT_FDCWD, pathBuffer, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    syscall(SYS_write, fd, recordBuffer, record.used);
    syscall(SYS_close, fd);
  }
  __atomic_store_n(&busy, 0, __ATOMIC_RELEASE);
}
