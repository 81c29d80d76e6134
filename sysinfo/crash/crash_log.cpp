#include "sysinfo/crash/crash_log.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <typeinfo>

#include "base/log/logger.h"

#if defined(__SANITIZE_ADDRESS__)
#define KESTRIM_CRASH_LOG_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTRIM_CRASH_LOG_ASAN 1
#endif
#endif
#if KESTRIM_CRASH_LOG_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace sysinfo {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

struct sigaction g_previous[kSignalCount];
std::atomic<bool> g_registered{false};
// Set once the handlers are in place: from then on every throw writes its line.
std::atomic<bool> g_log_throws{false};
// The throw that is writing its line on this thread: a throw from within goes on unlogged.
thread_local bool t_writing_throw_line = false;
// This thread's last throw, for the crash line of an exception nothing caught.
thread_local const std::type_info* t_last_throw_type = nullptr;
thread_local uint64_t t_last_throw_address = 0;
// This thread wrote the crash line of its end already (an exception nothing caught): the abort
// that follows is the same crash.
thread_local bool t_crash_line_written = false;
std::terminate_handler g_previous_terminate = nullptr;
int64_t g_utc_offset_s = 0;
alignas(16) char g_alt_stack[128 * 1024];

// A tiny append-only writer over a fixed buffer; everything here is async-signal-safe.
struct Out {
  char* data;
  std::size_t capacity;
  std::size_t size = 0;

  void Put(char c) {
    if (size < capacity) data[size++] = c;
  }
  void Put(const char* text) {
    while (*text != '\0') Put(*text++);
  }
  void Dec(uint64_t value, int min_digits = 1) {
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n < min_digits) digits[n++] = '0';
    while (n > 0) Put(digits[--n]);
  }
  void Hex(uint64_t value) {
    char digits[16];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 0xf];
      value >>= 4;
    } while (value != 0);
    while (n > 0) Put(digits[--n]);
  }
};

// Days since 1970-01-01 to month and day (proleptic Gregorian calendar).
void CivilFromDays(int64_t z, unsigned& month, unsigned& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const uint64_t doe = static_cast<uint64_t>(z - era * 146097);
  const uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const uint64_t mp = (5 * doy + 2) / 153;
  day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
}

uint64_t FaultAddress(siginfo_t* info, void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  if (uc != nullptr) return static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  if (uc != nullptr) return static_cast<uint64_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
#endif
  return info != nullptr ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
}

int SlotOf(int signal_number) {
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] == signal_number) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

namespace {

// The line up to and with "[ExceptionHandler]: ".
void PutLineHead(Out& out, int64_t unix_ms, int64_t utc_offset_s, uint32_t thread_id, uint32_t process_id) {
  const int64_t local_ms = unix_ms + utc_offset_s * 1000;
  int64_t days = local_ms / 86'400'000;
  int64_t in_day = local_ms % 86'400'000;
  if (in_day < 0) {
    in_day += 86'400'000;
    --days;
  }
  unsigned month = 1, day = 1;
  CivilFromDays(days, month, day);
  const uint64_t ms = static_cast<uint64_t>(in_day);

  out.Put('[');
  out.Dec(month, 2);
  out.Put('-');
  out.Dec(day, 2);
  out.Put(' ');
  out.Dec(ms / 3'600'000, 2);
  out.Put(':');
  out.Dec(ms / 60'000 % 60, 2);
  out.Put(':');
  out.Dec(ms / 1000 % 60, 2);
  out.Put('.');
  out.Dec(ms % 1000, 3);
  out.Put("] [");
  out.Dec(thread_id);
  out.Put('.');
  out.Dec(process_id);
  out.Put("][ExceptionHandler]: ");
}

// `type_name`, then `tail` and the address in hexadecimal; a type name too long for the line
// gives way to them.
void PutNameAndAddress(Out& out, const char* type_name, const char* tail, uint64_t address) {
  const std::size_t room = std::strlen(tail) + 16;
  Out name{out.data + out.size, out.capacity - out.size > room ? out.capacity - out.size - room : 0};
  name.Put(type_name);
  out.size += name.size;
  out.Put(tail);
  out.Hex(address);
}

constexpr const char* kCrash = "Crash!!!, exception code: ";

}  // namespace

std::size_t FormatCrashLine(char* buffer, std::size_t capacity, int64_t unix_ms, int64_t utc_offset_s,
                            uint32_t thread_id, uint32_t process_id, uint64_t code, uint64_t address) {
  Out out{buffer, capacity};
  PutLineHead(out, unix_ms, utc_offset_s, thread_id, process_id);
  out.Put(kCrash);
  out.Dec(code);
  out.Put(", exception address: 0x");
  out.Hex(address);
  return out.size;
}

std::size_t FormatExceptionLine(char* buffer, std::size_t capacity, int64_t unix_ms, int64_t utc_offset_s,
                                uint32_t thread_id, uint32_t process_id, const char* type_name, uint64_t address) {
  Out out{buffer, capacity};
  PutLineHead(out, unix_ms, utc_offset_s, thread_id, process_id);
  out.Put(kCrash);
  PutNameAndAddress(out, type_name, ", exception address: 0x", address);
  return out.size;
}

std::size_t FormatThrowLine(char* buffer, std::size_t capacity, int64_t unix_ms, int64_t utc_offset_s,
                            uint32_t thread_id, uint32_t process_id, const char* type_name, uint64_t address) {
  Out out{buffer, capacity};
  PutLineHead(out, unix_ms, utc_offset_s, thread_id, process_id);
  out.Put("exception thrown: ");
  PutNameAndAddress(out, type_name, ", at 0x", address);
  return out.size;
}

void ExceptionHandler(int signal_number, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  if (!(signal_number == SIGABRT && t_crash_line_written)) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const int64_t unix_ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
    char line[256];
    std::size_t length =
        FormatCrashLine(line, sizeof line - 1, unix_ms, g_utc_offset_s, static_cast<uint32_t>(syscall(SYS_gettid)),
                        static_cast<uint32_t>(getpid()), static_cast<uint32_t>(signal_number),
                        FaultAddress(info, context));
    // The line end goes out in the same write: the log's writer thread may append at any moment.
    line[length++] = '\n';
    base::GetAppLogger().WriteCrashLine(line, length);
  }

  // Hand the signal on: put the earlier disposition back; a fault raised by an instruction
  // repeats when we return, anything else is raised again (it stays blocked until we return).
  const int slot = SlotOf(signal_number);
  if (slot >= 0) sigaction(signal_number, &g_previous[slot], nullptr);
  const bool from_instruction = info != nullptr && info->si_code > 0 && signal_number != SIGABRT;
  if (!from_instruction) raise(signal_number);
  errno = saved_errno;
}

namespace {

// The plain line of a throw (`crash` false), or the crash line of an exception nothing caught.
void WriteExceptionLine(const std::type_info* type, uint64_t address, bool crash) noexcept {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t unix_ms = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
  const char* mangled = type != nullptr ? type->name() : "unknown";
  if (*mangled == '*') ++mangled;  // a type local to its unit
  // Demangling allocates; when that fails (a std::bad_alloc on its way, say) the raw name does.
  int status = -1;
  char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  char line[512];
  const char* type_name = status == 0 && readable != nullptr ? readable : mangled;
  const auto thread_id = static_cast<uint32_t>(syscall(SYS_gettid));
  const auto process_id = static_cast<uint32_t>(getpid());
  std::size_t length =
      crash ? FormatExceptionLine(line, sizeof line - 1, unix_ms, g_utc_offset_s, thread_id, process_id, type_name,
                                  address)
            : FormatThrowLine(line, sizeof line - 1, unix_ms, g_utc_offset_s, thread_id, process_id, type_name,
                              address);
  std::free(readable);
  // One write(2), like the signal line: no lock, so a throw made while the logger's lock is
  // held cannot wait on itself.
  line[length++] = '\n';
  base::GetAppLogger().WriteCrashLine(line, length);
}

// The end of an exception nothing caught (or one that left a function that must not throw): its
// crash line, then the handler that was there before (which aborts).
[[noreturn]] void OnTerminate() {
  if (const std::type_info* type = abi::__cxa_current_exception_type(); type != nullptr && !t_crash_line_written) {
    t_crash_line_written = true;
    // The exception keeps the very type pointer its throw was given.
    WriteExceptionLine(type, t_last_throw_type == type ? t_last_throw_address : 0, true);
  }
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

}  // namespace

bool RegisterExceptionHandler() {
  if (g_registered.exchange(true)) return true;

  const std::time_t t = std::time(nullptr);
  std::tm local{};
  if (localtime_r(&t, &local) != nullptr) g_utc_offset_s = local.tm_gmtoff;

  stack_t stack{};
  stack.ss_sp = g_alt_stack;
  stack.ss_size = sizeof g_alt_stack;
  sigaltstack(&stack, nullptr);

  bool any = false;
  for (std::size_t i = 0; i < kSignalCount; ++i) {
    struct sigaction action {};
    action.sa_sigaction = &ExceptionHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (sigaction(kSignals[i], &action, &g_previous[i]) == 0) any = true;
  }
  base::GetAppLogger();  // made now, not by the first throw
  g_previous_terminate = std::set_terminate(&OnTerminate);
  g_log_throws.store(true, std::memory_order_release);
  return any;
}

}  // namespace sysinfo

// Every throw of the process passes here before the runtime looks for a handler: its plain line
// is written whether or not the program catches the exception, then the runtime's own
// __cxa_throw (the next definition after this executable's, which may be a sanitizer's)
// throws it on.
namespace __cxxabiv1 {

extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destroy)(void*)) {
  using CxaThrow = void (*)(void*, std::type_info*, void (*)(void*));
  static std::atomic<CxaThrow> real{nullptr};
  if (sysinfo::g_log_throws.load(std::memory_order_acquire) && !sysinfo::t_writing_throw_line) {
    sysinfo::t_writing_throw_line = true;
    const auto address = reinterpret_cast<uint64_t>(__builtin_return_address(0));
    sysinfo::t_last_throw_type = type;
    sysinfo::t_last_throw_address = address;
    sysinfo::WriteExceptionLine(type, address, false);
    sysinfo::t_writing_throw_line = false;
  }
  CxaThrow next = real.load(std::memory_order_acquire);
  if (next == nullptr) {
    next = reinterpret_cast<CxaThrow>(dlsym(RTLD_NEXT, "__cxa_throw"));
    if (next == nullptr) std::abort();
    real.store(next, std::memory_order_release);
  }
#if KESTRIM_CRASH_LOG_ASAN
  // A static sanitizer runtime's own __cxa_throw is passed over: do its part (unpoison the
  // stack frames the unwinding leaves).
  __asan_handle_no_return();
#endif
  next(object, type, destroy);
  __builtin_unreachable();
}

}  // namespace __cxxabiv1
