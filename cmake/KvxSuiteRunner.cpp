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
// (a test that ended the process early). Otherwise the executable's own exit
// code. The executable inherits the output, environment and working folder.
//
// Built without sanitizers or other build flags of the tree: it runs once per
// CTest test, and an instrumented runner would only add its start-up costs.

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

Results ReadResults(const std::string& path) {
  Results r;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    r.problem = "it wrote no result file";
    return r;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> open;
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
      if (Attribute(attrs, "status") == "run") {
        ++r.ran;
        if (Attribute(attrs, "result") == "skipped") ++r.skipped;
      }
    } else if (name == "failure" || name == "error") {
      ++r.failures;
    }
    if (!self_closing) open.push_back(std::move(name));
  }
  if (!r.complete) return fail("cut off");
  return r;
}

std::string TempFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvx-suite-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) {
    std::fprintf(stderr, "%s: cannot create a folder for the result file (%s): %s\n", kMe,
                 pattern.c_str(), std::strerror(errno));
    std::exit(1);
  }
  return buf.data();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <test-executable> [argument...]\n", kMe);
    return 2;
  }
  // A folder of its own per run: CTest runs suites of one executable in
  // parallel, and GoogleTest writes the file only once the tests are done.
  const std::string folder = TempFolder();
  const std::string file = folder + "/results.xml";
  const std::string output_flag = "--gtest_output=xml:" + file;
  std::vector<char*> args(argv + 1, argv + argc);
  args.push_back(const_cast<char*>(output_flag.c_str()));
  args.push_back(nullptr);

  std::fflush(nullptr);
  pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "%s: fork: %s\n", kMe, std::strerror(errno));
    ::rmdir(folder.c_str());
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
  Results results = ReadResults(file);
  ::unlink(file.c_str());
  ::rmdir(folder.c_str());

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
  if (results.ran > 0 && results.skipped == results.ran) return kSkipped;
  return 0;
}
