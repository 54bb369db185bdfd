// Build-time generator of the options object's property table.
//
// Reads EClassesProps.tsv (name, type, default, rule, key) and writes one
// X-macro line per property:
//   PX_OPTION(RULE, CppType, Access, Name, u"key", code default, General,
//             u"text default", u"type name")
// The options object declares and defines its accessors from these lines,
// and the property list that option files and the site policy iterate is
// built from the same lines, so the three can never disagree.
//
// A key left empty is derived from the name: a name beginning with "Send"
// (other than SenderClasses) is stored as "snd" and the rest of the name,
// any other name as itself. "-" means the property has no key.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Split(const std::string& line)
{
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream in(line);
    while (std::getline(in, cell, '\t')) cells.push_back(cell);
    if (!line.empty() && line.back() == '\t') cells.emplace_back();
    return cells;
}

std::string Literal(const std::string& text)
{
    std::string out = "u\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

struct TypeInfo {
    const char* CppType;
    const char* Access;
};

// Enumerations are read and written as their ordinals.
const std::map<std::string, TypeInfo> kTypes = {
    {"bool", {"bool", "Bool"}},
    {"int", {"Integer", "Int"}},
    {"card", {"Cardinal", "Card"}},
    {"word", {"Word", "Word"}},
    {"str", {"String", "Str"}},
    {"native", {"NativeUInt", "Other"}},
    {"filters", {"TPallixExceptionsFilters*", "Other"}},
    {"TPallixDebugDetails", {"TPallixDebugDetails", "Other"}},
    {"TTerminateBtnOperation", {"TTerminateBtnOperation", "Enum"}},
    {"TSendScreenshot", {"TSendScreenshot", "Enum"}},
    {"TSourceExceptionKind", {"TSourceExceptionKind", "Enum"}},
    {"TForegroundType", {"TForegroundType", "Enum"}},
    {"TPallixLogThreadState", {"TPallixLogThreadState", "Enum"}},
    {"_WER_DUMP_TYPE", {"_WER_DUMP_TYPE", "Enum"}},
};

std::string CodeDefault(const std::string& type, const std::string& access, const std::string& value)
{
    if (access == "Bool") return value == "1" ? "true" : "false";
    if (access == "Str") return Literal(value);
    if (access == "Int") return value.empty() ? "0" : value;
    if (access == "Card" || access == "Word") return (value.empty() ? "0" : value) + "u";
    if (access == "Enum") return "static_cast<" + type + ">(" + (value.empty() ? "0" : value) + ")";
    return "{}";
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: GenOptionProps <table.tsv> <output.inc>\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    if (!in) {
        std::cerr << argv[1] << ": cannot open\n";
        return 1;
    }
    std::ostringstream out;
    out << "// Generated from EClassesProps.tsv by GenOptionProps; do not edit.\n";
    std::string line;
    int lineNo = 0, count = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> c = Split(line);
        if (c.size() < 4 || c.size() > 5) {
            std::cerr << argv[1] << ":" << lineNo << ": expected 4 or 5 cells\n";
            return 1;
        }
        const std::string& name = c[0];
        auto type = kTypes.find(c[1]);
        if (type == kTypes.end()) {
            std::cerr << argv[1] << ":" << lineNo << ": unknown type " << c[1] << "\n";
            return 1;
        }
        std::string rule = c[3], general = "_";
        if (rule.rfind("compat:", 0) == 0) {
            general = rule.substr(7);
            rule = "COMPAT";
        } else if (rule == "plain") {
            rule = "PLAIN";
        } else if (rule == "rule") {
            rule = "RULE";
        } else if (rule == "state") {
            rule = "STATE";
        } else {
            std::cerr << argv[1] << ":" << lineNo << ": unknown rule " << rule << "\n";
            return 1;
        }
        std::string key = c.size() == 5 ? c[4] : std::string();
        if (key.empty()) key = name.rfind("Send", 0) == 0 && name != "SenderClasses" ? "snd" + name.substr(4) : name;
        if (key == "-") key.clear();
        out << "PX_OPTION(" << rule << ", " << type->second.CppType << ", " << type->second.Access << ", " << name
            << ", " << Literal(key) << ", " << CodeDefault(type->second.CppType, type->second.Access, c[2]) << ", "
            << general << ", " << Literal(c[2]) << ", " << Literal(c[1]) << ")\n";
        ++count;
    }
    out << "// " << count << " properties\n";
    // Written only when changed, so that a rebuild does not recompile
    // everything that includes the table.
    std::string text = out.str();
    std::ifstream old(argv[2], std::ios::binary);
    std::string previous((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (previous == text) return 0;
    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file << text;
    return file ? 0 : 1;
}
