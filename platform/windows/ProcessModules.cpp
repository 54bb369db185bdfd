// The module list over dl_iterate_phdr and the image loader's registry.
// The dynamic linker reports a load bias; the handle is the mapped address
// of the segment that starts at file offset 0, which is where the ELF
// header lies, the same address dladdr reports as the object's base.
#include "windows/ProcessModules.h"

#include "rtl/HoldOff.h"
#include "rtl/Paths.h"
#include "windows/ImageHlp.h"

#include <link.h>
#include <unistd.h>

#include <climits>
#include <mutex>

namespace {

String ExeFileName()
{
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return String();
    return LocalToWindowsPath(UTF8String(buf, static_cast<std::size_t>(n)));
}

int Collect(dl_phdr_info* info, std::size_t, void* data)
{
    auto* list = static_cast<std::vector<TProcessModule>*>(data);
    TProcessModule m;
    NativeUInt lowest = ~NativeUInt(0);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        TProcessModuleSpan span;
        span.Begin = info->dlpi_addr + ph.p_vaddr;
        span.End = span.Begin + ph.p_memsz;
        span.Code = (ph.p_flags & PF_X) != 0;
        span.Data = (ph.p_flags & PF_W) != 0;
        m.Spans.push_back(span);
        if (ph.p_offset == 0) m.Handle = reinterpret_cast<HMODULE>(span.Begin);
        if (span.Begin < lowest) lowest = span.Begin;
    }
    if (m.Spans.empty()) return 0;
    if (!m.Handle) m.Handle = reinterpret_cast<HMODULE>(lowest);
    const char* name = info->dlpi_name;
    if (list->empty() && (!name || !*name)) m.FileName = ExeFileName();
    else if (name && *name) m.FileName = LocalToWindowsPath(name);
    // The vDSO and other nameless objects have no file: no module.
    if (!m.FileName.empty()) list->push_back(std::move(m));
    return 0;
}

} // namespace

std::vector<TProcessModule> EnumProcessModulesList()
{
    std::vector<TProcessModule> list;
    {
        // The C library's loader lock is held while the callback runs.
        THoldOffRegion holdOff;
        ::dl_iterate_phdr(Collect, &list);
    }
    for (HMODULE h : GetImageLayouts()) {
        TProcessModule m;
        m.Handle = h;
        m.FileName = GetImageLayoutFileName(h);
        m.PEImage = true;
        auto base = reinterpret_cast<NativeUInt>(h);
        m.Spans.push_back(TProcessModuleSpan{base, base + GetImageLayoutSize(h), false, false});
        if (!m.FileName.empty()) list.push_back(std::move(m));
    }
    return list;
}

bool GetProcessModule(HMODULE handle, TProcessModule& module)
{
    if (!handle) return false;
    for (auto& m : EnumProcessModulesList())
        if (m.Handle == handle) {
            module = std::move(m);
            return true;
        }
    return false;
}

HMODULE FindModuleByAddress(NativeUInt address)
{
    for (const auto& m : EnumProcessModulesList())
        for (const auto& s : m.Spans)
            if (address >= s.Begin && address < s.End) return m.Handle;
    return nullptr;
}
