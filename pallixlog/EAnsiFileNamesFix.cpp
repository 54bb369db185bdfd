// The alias table and the 8-bit open hook; see EAnsiFileNamesFix.h. The
// table is a flat array of slots: registrations are few (one per image
// opened at a time), and a slot freed by one image is taken by the next.
#include "pallixlog/EAnsiFileNamesFix.h"

#include "pallixlog/ECompatibility.h"
#include "pallixlog/ELowLevel.h"
#include "rtl/CodePages.h"
#include "rtl/Guid.h"
#include "rtl/HoldOff.h"
#include "rtl/Paths.h"
#include "windows/ImageHlp.h"

#include <mutex>
#include <vector>

namespace {

THoldOffMutex g_lock;
std::vector<TFileNameExpand> g_table;
bool g_hookInstalled = false;
TAnsiFileNameResolver g_previous = nullptr;

} // namespace

void RegisterAnsiFileName(const String& fileName, AnsiString& ansiName)
{
    std::lock_guard<THoldOffMutex> lock(g_lock);
    if (!g_hookInstalled) {
        ansiName = StringToAnsi(ExpandShortPath(fileName));
        return;
    }
    // A fresh GUID per registration: two images of one path each own an alias.
    ansiName = StringToAnsi(u"C:\\" + GUIDToString(CreateGUID()) + ExtractFileName(fileName));
    for (auto& slot : g_table)
        if (slot.OrigFileName.empty()) {
            slot.OrigFileName = fileName;
            slot.ShortFileName = ansiName;
            return;
        }
    g_table.push_back(TFileNameExpand{fileName, ansiName});
}

void UnregisterAnsiFileName(const String& fileName)
{
    if (fileName.empty()) return;
    std::lock_guard<THoldOffMutex> lock(g_lock);
    for (auto& slot : g_table)
        if (slot.OrigFileName == fileName) {
            slot = TFileNameExpand{};
            return;
        }
}

String AnsiFileNameHook(const AnsiString& name)
{
    TAnsiFileNameResolver previous;
    {
        std::lock_guard<THoldOffMutex> lock(g_lock);
        if (!name.empty())
            for (const auto& slot : g_table)
                if (!slot.OrigFileName.empty() && slot.ShortFileName == name) return slot.OrigFileName;
        previous = g_previous;
    }
    // Not an alias: exactly what the open did before the hook.
    return previous ? previous(name) : String();
}

void InstallCreateFileAHook()
{
    std::lock_guard<THoldOffMutex> lock(g_lock);
    if (g_hookInstalled) return;
    g_previous = GetAnsiFileNameResolver();
    SetAnsiFileNameResolver(AnsiFileNameHook);
    g_hookInstalled = true;
}

bool IsCreateFileAHookInstalled()
{
    std::lock_guard<THoldOffMutex> lock(g_lock);
    return g_hookInstalled;
}

std::size_t AnsiFileNameSlotCount()
{
    std::lock_guard<THoldOffMutex> lock(g_lock);
    return g_table.size();
}

TFileNameExpand AnsiFileNameSlot(std::size_t index)
{
    std::lock_guard<THoldOffMutex> lock(g_lock);
    return index < g_table.size() ? g_table[index] : TFileNameExpand{};
}

void EAnsiFileNamesFixStart() {}

void EAnsiFileNamesFixStop()
{
    std::lock_guard<THoldOffMutex> lock(g_lock);
    if (g_hookInstalled) {
        SetAnsiFileNameResolver(g_previous);
        g_previous = nullptr;
        g_hookInstalled = false;
    }
    g_table.clear();
}
