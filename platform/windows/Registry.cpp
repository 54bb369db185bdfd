// The registry over an in-memory tree persisted to one file. See Registry.h.
//
// File format, one record a line, every name and datum hex-encoded (so that
// no character of a name can break the format):
//   K <hex of the key's full path in UTF-8>
//   V <hex of the value name> <type> <hex of the data>
// A V line belongs to the K line before it.

#include "windows/Registry.h"

#include "rtl/HoldOff.h"
#include "rtl/SysServices.h"
#include "rtl/Utf.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

struct TRoot {
    const char* Name;
};
const TRoot kClassesRoot{"HKCR"};
const TRoot kCurrentUser{"HKCU"};
const TRoot kLocalMachine{"HKLM"};

struct TValue {
    Cardinal Type = REG_SZ;
    std::vector<Byte> Data;
};

struct TKeyNode {
    std::map<String, TValue> Values; // by upper-cased name
    std::map<String, String> Names;  // upper-cased -> as written
};

struct THandle {
    String Path; // upper-cased full path, "HKCU\SOFTWARE\..."
};

String Upper(String s)
{
    for (Char& c : s)
        if (c >= u'a' && c <= u'z') c = static_cast<Char>(c - 32);
    return s;
}

std::string Hex(const std::string& bytes)
{
    static const char* d = "0123456789abcdef";
    std::string r;
    for (unsigned char b : bytes) {
        r.push_back(d[b >> 4]);
        r.push_back(d[b & 15]);
    }
    return r.empty() ? "-" : r;
}

std::string Unhex(const std::string& hex)
{
    std::string r;
    if (hex == "-") return r;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        r.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return r;
}

struct TRegistry {
    THoldOffMutex Lock;
    bool Loaded = false;
    std::string FileName;
    std::map<String, TKeyNode> Keys; // by upper-cased full path
    std::map<String, String> KeyNames;
    std::set<THandle*> Handles;

    void Load()
    {
        if (Loaded) return;
        Loaded = true;
        Keys.clear();
        KeyNames.clear();
        const char* env = std::getenv("KVX_REGISTRY");
        if (env && *env) {
            FileName = env;
        } else {
            const char* xdg = std::getenv("XDG_CONFIG_HOME");
            const char* home = std::getenv("HOME");
            std::string dir = xdg && *xdg ? std::string(xdg) : std::string(home ? home : "/tmp") + "/.config";
            FileName = dir + "/kvx/registry.txt";
        }
        std::ifstream in(FileName);
        std::string line;
        TKeyNode* current = nullptr;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string tag;
            ls >> tag;
            try {
                if (tag == "K") {
                    std::string path;
                    ls >> path;
                    String p = UTF8ToString(Unhex(path));
                    KeyNames[Upper(p)] = p;
                    current = &Keys[Upper(p)];
                } else if (tag == "V" && current) {
                    std::string name, data;
                    Cardinal type = 0;
                    ls >> name >> type >> data;
                    String n = UTF8ToString(Unhex(name));
                    std::string bytes = Unhex(data);
                    current->Names[Upper(n)] = n;
                    current->Values[Upper(n)] = TValue{type, std::vector<Byte>(bytes.begin(), bytes.end())};
                }
            } catch (const std::exception&) {
                // A damaged line is skipped; the rest of the tree still loads.
            }
        }
    }

    bool Save()
    {
        std::string dir = FileName.substr(0, FileName.find_last_of('/'));
        for (std::size_t p = 1; p != std::string::npos && !dir.empty(); p = dir.find('/', p + 1))
            ::mkdir(dir.substr(0, p).c_str(), 0700);
        ::mkdir(dir.c_str(), 0700);
        std::string temp = FileName + ".tmp" + std::to_string(::getpid());
        {
            std::ofstream out(temp, std::ios::trunc);
            for (const auto& [path, node] : Keys) {
                out << "K " << Hex(StringToUTF8(KeyNames[path])) << "\n";
                for (const auto& [name, value] : node.Values)
                    out << "V " << Hex(StringToUTF8(node.Names.at(name))) << " " << value.Type << " "
                        << Hex(std::string(value.Data.begin(), value.Data.end())) << "\n";
            }
            out.flush();
            if (!out) {
                std::remove(temp.c_str());
                return false;
            }
        }
        return std::rename(temp.c_str(), FileName.c_str()) == 0;
    }
};

TRegistry& Registry()
{
    static TRegistry r;
    return r;
}

// Full path of a root or an open key joined with a sub-key; empty when the
// handle is not known.
bool FullPath(TRegistry& r, HKEY root, const String& subKey, String& path, String& written)
{
    if (root == HKEY_CLASSES_ROOT || root == HKEY_CURRENT_USER || root == HKEY_LOCAL_MACHINE)
        written = UTF8ToString(static_cast<const TRoot*>(root)->Name);
    else if (r.Handles.count(static_cast<THandle*>(root)))
        written = r.KeyNames[static_cast<THandle*>(root)->Path];
    else
        return false;
    String sub = subKey;
    while (!sub.empty() && sub.front() == u'\\')
        sub.erase(0, 1);
    while (!sub.empty() && sub.back() == u'\\')
        sub.pop_back();
    if (!sub.empty()) written += u"\\" + sub;
    path = Upper(written);
    return true;
}

HKEY NewHandle(TRegistry& r, const String& path)
{
    auto* h = new THandle{path};
    r.Handles.insert(h);
    return h;
}

} // namespace

const HKEY HKEY_CLASSES_ROOT = const_cast<TRoot*>(&kClassesRoot);
const HKEY HKEY_CURRENT_USER = const_cast<TRoot*>(&kCurrentUser);
const HKEY HKEY_LOCAL_MACHINE = const_cast<TRoot*>(&kLocalMachine);

Cardinal RegOpenKeyExW(HKEY root, const String& subKey, Cardinal, Cardinal, HKEY& result)
{
    result = nullptr;
    TRegistry& r = Registry();
    std::lock_guard<THoldOffMutex> guard(r.Lock);
    r.Load();
    String path, written;
    if (!FullPath(r, root, subKey, path, written)) return ERROR_INVALID_HANDLE;
    if (!r.Keys.count(path)) return ERROR_FILE_NOT_FOUND;
    result = NewHandle(r, path);
    return 0;
}

Cardinal RegCreateKeyExW(HKEY root, const String& subKey, Cardinal, HKEY& result)
{
    result = nullptr;
    TRegistry& r = Registry();
    std::lock_guard<THoldOffMutex> guard(r.Lock);
    r.Load();
    String path, written;
    if (!FullPath(r, root, subKey, path, written)) return ERROR_INVALID_HANDLE;
    if (!r.Keys.count(path)) {
        // Every missing parent comes into being with the key.
        for (std::size_t p = written.find(u'\\'); p != String::npos; p = written.find(u'\\', p + 1)) {
            String part = written.substr(0, p);
            if (!r.Keys.count(Upper(part))) {
                r.Keys[Upper(part)];
                r.KeyNames[Upper(part)] = part;
            }
        }
        r.Keys[path];
        r.KeyNames[path] = written;
        if (!r.Save()) return static_cast<Cardinal>(ERROR_ACCESS_DENIED);
    }
    result = NewHandle(r, path);
    return 0;
}

Cardinal RegDeleteTreeW(HKEY root, const String& subKey)
{
    TRegistry& r = Registry();
    std::lock_guard<THoldOffMutex> guard(r.Lock);
    r.Load();
    String path, written;
    if (!FullPath(r, root, subKey, path, written)) return ERROR_INVALID_HANDLE;
    if (path.find(u'\\') == String::npos) return ERROR_INVALID_NAME;
    if (!r.Keys.count(path)) return ERROR_FILE_NOT_FOUND;
    const String below = path + u"\\";
    for (auto it = r.Keys.begin(); it != r.Keys.end();) {
        if (it->first == path || it->first.compare(0, below.size(), below) == 0) {
            r.KeyNames.erase(it->first);
            it = r.Keys.erase(it);
        } else {
            ++it;
        }
    }
    return r.Save() ? 0u : static_cast<Cardinal>(ERROR_ACCESS_DENIED);
}

Cardinal RegQueryValueExW(HKEY key, const String& name, Cardinal* type, Byte* data, Cardinal* size)
{
    TRegistry& r = Registry();
    std::lock_guard<THoldOffMutex> guard(r.Lock);
    auto* h = static_cast<THandle*>(key);
    if (!r.Handles.count(h)) return ERROR_INVALID_HANDLE;
    const TKeyNode& node = r.Keys[h->Path];
    auto it = node.Values.find(Upper(name));
    if (it == node.Values.end()) return ERROR_FILE_NOT_FOUND;
    if (type) *type = it->second.Type;
    auto need = static_cast<Cardinal>(it->second.Data.size());
    if (size == nullptr) return data ? static_cast<Cardinal>(ERROR_INVALID_PARAMETER) : 0u;
    if (data == nullptr) {
        *size = need;
        return 0;
    }
    if (*size < need) {
        *size = need;
        return ERROR_MORE_DATA;
    }
    std::copy(it->second.Data.begin(), it->second.Data.end(), data);
    *size = need;
    return 0;
}

Cardinal RegSetValueExW(HKEY key, const String& name, Cardinal type, const Byte* data, Cardinal size)
{
    TRegistry& r = Registry();
    std::lock_guard<THoldOffMutex> guard(r.Lock);
    auto* h = static_cast<THandle*>(key);
    if (!r.Handles.count(h)) return ERROR_INVALID_HANDLE;
    TKeyNode& node = r.Keys[h->Path];
    node.Names[Upper(name)] = name;
    node.Values[Upper(name)] = TValue{type, std::vector<Byte>(data, data + size)};
    return r.Save() ? 0u : static_cast<Cardinal>(ERROR_ACCESS_DENIED);
}

std::string RegistryFileName()
{
    TRegistry& r = Registry();
    std::lock_guard<THoldOffMutex> guard(r.Lock);
    r.Load();
    return r.FileName;
}

Cardinal RegCloseKey(HKEY key)
{
    TRegistry& r = Registry();
    std::lock_guard<THoldOffMutex> guard(r.Lock);
    auto* h = static_cast<THandle*>(key);
    if (!r.Handles.erase(h)) return ERROR_INVALID_HANDLE;
    delete h;
    return 0;
}

bool RegQueryStringValue(HKEY key, const String& name, String& value)
{
    value.clear();
    Cardinal type = 0, size = 0;
    if (RegQueryValueExW(key, name, &type, nullptr, &size) != 0 || type != REG_SZ) return false;
    std::vector<Byte> buf(size + 2);
    if (RegQueryValueExW(key, name, &type, buf.data(), &size) != 0) return false;
    value.assign(reinterpret_cast<const Char*>(buf.data()), size / 2);
    while (!value.empty() && value.back() == 0)
        value.pop_back();
    return true;
}

void ResetRegistry()
{
    TRegistry& r = Registry();
    std::lock_guard<THoldOffMutex> guard(r.Lock);
    r.Loaded = false;
    r.Keys.clear();
    r.KeyNames.clear();
}
