// Runs one GoogleTest suite for CTest and tells CTest what GoogleTest itself
// recorded: the suite passed, failed, or was skipped as a whole.
//
//   kvx_suite_runner <test-executable> <argument>...
//
// CTest can only tell "skipped" from an exit code (SKIP_RETURN_CODE) or from
// a pattern in the output. A pattern on GoogleTest's summary cannot tell a
// suite whose tests all skipped from one whose only test failed (both print
// "[  PASSED  ] 0 tests"), and a skip pattern wins over the exit code, so a
// failing suite passed for skipped. The executable's own result file says
// test by test what happened; this program reads it.
//
// Exit code: kSkipped only when the executable exited 0, its result file is
// complete, at least one test ran and every test that ran skipped with no
// failure recorded. A crash or any other non-zero exit (a sanitizer's
// report among them) fails; so does an exit 0 without a complete result file
// (a test that ended the process early), and one after which no test ran
// (every test the filter names disabled: disabling a failing test must not
// turn it green). Otherwise the executable's own exit code. The executable
// inherits the output, environment and working folder.
//
// A suite's time-out is CTest's (its TIMEOUT property): CTest then kills
// this program and every process under it, the executable among them.
//
// With KVX_SKIP_LOG naming a file, every test that skipped (its reason) or
// was disabled is appended to it as "Suite.Name<TAB>reason", one line per
// write so that suites run in parallel do not mix their lines: CTest shows
// only whole-suite skips, and a skip inside a passing suite would otherwise
// go unseen (scripts/test prints the file after a run).
//
// Built without sanitizers or other build flags of the tree: it runs once per
// CTest test, and an instrumented runner would only add its start-up costs.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// CTest's SKIP_RETURN_CODE in KvxSuiteTests.cmake names the same number.
constexpr int kSkipped = 77;
constexpr const char* kMe = "kvx_suite_runner";

// What GoogleTest's XML result file says, read with no more XML than
// GoogleTest writes: attribute values are escaped, text is whitespace or
// CDATA sections, so a '<' outside CDATA always opens markup.
struct Results {
  bool complete = false;  // the closing </testsuites> was read
  int ran = 0;            // <testcase status="run">
  int skipped = 0;        // ... of them with result="skipped"
  int failures = 0;       // <failure>/<error> elements
  std::string reported_failures;  // the root's failures="..."
  std::string problem;            // why the file could not be read
  // "Suite.Name<TAB>reason" of each test that skipped or was disabled.
  std::vector<std::string> not_run;
};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsNameChar(char c) {
  return c != '\0' && !std::strchr(" \t\r\n/>=\"", c);
}

// Reads the attributes of a start tag from `pos` (just past its name) to
// its '>'; returns false on malformed or cut-off markup.
bool ReadAttributes(const std::string& text, std::size_t& pos,
                    std::vector<std::pair<std::string, std::string>>& attrs, bool& self_closing) {
  for (;;) {
    while (pos < text.size() && IsSpace(text[pos])) ++pos;
    if (pos >= text.size()) return false;
    if (text[pos] == '>') {
      ++pos;
      self_closing = false;
      return true;
    }
    if (text.compare(pos, 2, "/>") == 0) {
      pos += 2;
      self_closing = true;
      return true;
    }
    std::size_t start = pos;
    while (pos < text.size() && IsNameChar(text[pos])) ++pos;
    if (pos == start || text.compare(pos, 2, "=\"") != 0) return false;
    std::string name = text.substr(start, pos - start);
    pos += 2;
    std::size_t end = text.find('"', pos);
    if (end == std::string::npos) return false;
    attrs.emplace_back(std::move(name), text.substr(pos, end - pos));
    pos = end + 1;
  }
}

std::string Attribute(const std::vector<std::pair<std::string, std::string>>& attrs,
                      const char* name) {
  for (const auto& [key, value] : attrs)
    if (key == name) return value;
  return {};
}

// An attribute value as text: GoogleTest escapes the five markup characters
// and writes the white-space controls (a message's line breaks) as
// character references.
std::string Unescape(const std::string& value) {
  static constexpr std::pair<const char*, char> kNamed[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < value.size();) {
    if (value[i] == '&') {
      bool named = false;
      for (const auto& [text, ch] : kNamed) {
        if (value.compare(i, std::strlen(text), text) == 0) {
          out += ch;
          i += std::strlen(text);
          named = true;
          break;
        }
      }
      if (named) continue;
      std::size_t end = value.find(';', i);
      if (value.compare(i, 2, "&#") == 0 && end != std::string::npos && end - i <= 8) {
        bool hex = value[i + 2] == 'x';
        long code = std::strtol(value.substr(i + (hex ? 3 : 2), end - i - (hex ? 3 : 2)).c_str(),
                                nullptr, hex ? 16 : 10);
        out += code > 0 && code < 0x80 ? static_cast<char>(code) : '?';
        i = end + 1;
        continue;
      }
    }
    out += value[i++];
  }
  return out;
}

// GoogleTest's skip message "file:line\nreason..." as one line,
// "reason (file:line)".
std::string SkipReason(const std::string& message) {
  std::string text = Unescape(message);
  std::size_t nl = text.find('\n');
  std::string where = text.substr(0, nl);
  std::string why = nl == std::string::npos ? std::string() : text.substr(nl + 1);
  for (char& c : why)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  while (!why.empty() && why.back() == ' ') why.pop_back();
  if (why.empty()) why = "no reason given";
  return where.empty() ? why : why + " (" + where + ")";
}

Results ReadResults(const std::string& path) {
  Results r;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    r.problem = "it wrote no result file";
    return r;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) {
    r.problem = "it wrote no result file";
    return r;
  }
  std::vector<std::string> open;
  std::string test;  // the name of the last <testcase> opened
  std::size_t pos = 0;
  auto fail = [&](const char* why) {
    r.complete = false;
    r.problem = std::string("its result file is ") + why + " (at byte " + std::to_string(pos) + ")";
    return r;
  };
  for (;;) {
    std::size_t lt = text.find('<', pos);
    // Text inside an element is escaped (GoogleTest splits a "]]>" in a
    // message as "]]>]]&gt;<![CDATA["); outside the root there is none.
    if (open.empty()) {
      std::size_t text_end = lt == std::string::npos ? text.size() : lt;
      for (; pos < text_end; ++pos)
        if (!IsSpace(text[pos])) return fail("not GoogleTest's XML");
    }
    if (lt == std::string::npos) break;
    pos = lt;
    if (r.complete) return fail("longer than its closing tag");
    const char* close = nullptr;
    if (text.compare(pos, 9, "<![CDATA[") == 0) close = "]]>";
    else if (text.compare(pos, 4, "<!--") == 0) close = "-->";
    else if (text.compare(pos, 2, "<?") == 0) close = "?>";
    if (close) {
      std::size_t end = text.find(close, pos);
      if (end == std::string::npos) return fail("cut off");
      pos = end + std::strlen(close);
      continue;
    }
    if (text.compare(pos, 2, "</") == 0) {
      std::size_t end = text.find('>', pos);
      if (end == std::string::npos) return fail("cut off");
      std::string name = text.substr(pos + 2, end - pos - 2);
      if (open.empty() || open.back() != name) return fail("not well nested");
      open.pop_back();
      pos = end + 1;
      if (open.empty()) {
        if (name != "testsuites") return fail("not GoogleTest's XML");
        r.complete = true;
      }
      continue;
    }
    std::size_t start = ++pos;
    while (pos < text.size() && IsNameChar(text[pos])) ++pos;
    std::string name = text.substr(start, pos - start);
    std::vector<std::pair<std::string, std::string>> attrs;
    bool self_closing = false;
    if (name.empty() || !ReadAttributes(text, pos, attrs, self_closing)) return fail("cut off or malformed");
    if (open.empty() && name != "testsuites") return fail("not GoogleTest's XML");
    if (name == "testsuites") {
      if (!open.empty() || self_closing) return fail("not GoogleTest's XML");
      r.reported_failures = Attribute(attrs, "failures");
    } else if (name == "testcase") {
      test = Attribute(attrs, "classname") + "." + Attribute(attrs, "name");
      std::string status = Attribute(attrs, "status");
      if (status == "run") {
        ++r.ran;
        if (Attribute(attrs, "result") == "skipped") ++r.skipped;
      } else if (status == "notrun") {
        r.not_run.push_back(test + "\tdisabled");
      }
    } else if (name == "skipped") {
      r.not_run.push_back(test + "\t" + SkipReason(Attribute(attrs, "message")));
    } else if (name == "failure" || name == "error") {
      ++r.failures;
    }
    if (!self_closing) open.push_back(std::move(name));
  }
  if (!r.complete) return fail("cut off");
  return r;
}

// The file GoogleTest writes its results to: an anonymous file in memory,
// named by the descriptor the executable inherits. CTest ends a suite
// that runs past its time-out with SIGKILL, which this program cannot
// catch: a file or folder on disk would stay behind, and this one goes
// with the last process that holds it. Not closed at the exec; the
// executable's own children inherit it unused.
int ResultFile() {
  int fd = ::memfd_create("kvx-suite-results", 0);
  if (fd < 0) {
    std::fprintf(stderr, "%s: cannot create a file for the results: %s\n", kMe, std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

// Appends the tests that did not run to the file KVX_SKIP_LOG names.
void LogNotRun(const Results& results) {
  const char* path = std::getenv("KVX_SKIP_LOG");
  if (!path || !*path || results.not_run.empty()) return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "%s: cannot open %s: %s\n", kMe, path, std::strerror(errno));
    return;
  }
  for (const std::string& entry : results.not_run) {
    std::string line = entry + "\n";
    // One write per line: with O_APPEND the lines of parallel runs do not
    // interleave.
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      std::fprintf(stderr, "%s: cannot write to %s: %s\n", kMe, path, std::strerror(errno));
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <test-executable> [argument...]\n", kMe);
    return 2;
  }
  // A file of its own per run: CTest runs suites of one executable in
  // parallel, and GoogleTest writes the file only once the tests are done.
  const int results_fd = ResultFile();
  const std::string file = "/proc/self/fd/" + std::to_string(results_fd);
  const std::string output_flag = "--gtest_output=xml:" + file;
  std::vector<char*> args(argv + 1, argv + argc);
  args.push_back(const_cast<char*>(output_flag.c_str()));
  args.push_back(nullptr);

  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "%s: fork: %s\n", kMe, std::strerror(errno));
    return 1;
  }
  if (child == 0) {
    ::execv(args[0], args.data());
    std::fprintf(stderr, "%s: cannot start %s: %s\n", kMe, args[0], std::strerror(errno));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "%s: waitpid: %s\n", kMe, std::strerror(errno));
      status = -1;
      break;
    }
  }
  // Opened afresh through its name: read from its start, whatever the
  // executable's writes did.
  Results results = ReadResults(file);
  ::close(results_fd);

  if (results.problem.empty()) LogNotRun(results);
  if (status == -1) return 1;
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    std::fprintf(stderr, "%s: %s was killed by signal %d (%s)\n", kMe, args[0], sig, ::strsignal(sig));
    return 128 + sig;
  }
  assert(WIFEXITED(status));
  int code = WEXITSTATUS(status);
  if (code == kSkipped) {
    // Passed through, CTest would take it for a skip.
    std::fprintf(stderr, "%s: %s exited with %d; reported as 1\n", kMe, args[0], code);
    return 1;
  }
  if (code != 0) return code;
  if (!results.problem.empty()) {
    std::fprintf(stderr, "%s: %s exited 0 but %s\n", kMe, args[0], results.problem.c_str());
    return 1;
  }
  if (results.failures > 0 || results.reported_failures != "0") {
    std::fprintf(stderr, "%s: %s exited 0 but its result file records failures\n", kMe, args[0]);
    return 1;
  }
  if (results.ran == 0) {
    std::fprintf(stderr, "%s: %s exited 0 but ran no test (%zu disabled)\n", kMe, args[0],
                 results.not_run.size());
    return 1;
  }
  if (results.ran > 0 && results.skipped == results.ran) return kSkipped;
  return 0;
}
