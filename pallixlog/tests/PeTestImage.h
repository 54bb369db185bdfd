// Small PE images built in memory for the PE reader and modules tests: a
// DOS header, the NT headers of either width, a section table and the
// sections' raw data, with the data directories as the test sets them.
// The images are not meant to run, only to be read (and laid out).
#pragma once

#include "rtl/RtlTypes.h"
#include "windows/ImageHlp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace petest {

struct TTestSection {
    std::string Name;
    Cardinal VirtualAddress = 0;
    std::vector<Byte> Data;
    Cardinal Characteristics = 0x40000040; // initialised data, readable
    Cardinal VirtualSize = 0;              // 0: the data's size
};

struct TTestPe {
    bool Is64 = false;
    Word Machine = 0; // 0: the width's machine
    Word Characteristics = 0x2102; // DLL, executable, 32-bit words
    Cardinal TimeDateStamp = 0;
    Cardinal BaseOfCode = 0, SizeOfCode = 0, BaseOfData = 0, SizeOfInitializedData = 0, SizeOfUninitializedData = 0;
    IMAGE_DATA_DIRECTORY Directories[16] = {};
    std::vector<TTestSection> Sections;

    std::vector<Byte> Build() const
    {
        const Cardinal ntOffset = 0x80, fileAlign = 0x200, headersSize = 0x400;
        std::vector<Byte> out(headersSize, 0);
        IMAGE_DOS_HEADER dos{};
        dos.e_magic = IMAGE_DOS_SIGNATURE;
        dos.e_lfanew = ntOffset;
        std::memcpy(out.data(), &dos, sizeof dos);
        Cardinal sizeOfImage = 0x1000;
        for (const auto& s : Sections) {
            Cardinal vs = s.VirtualSize ? s.VirtualSize : static_cast<Cardinal>(s.Data.size());
            sizeOfImage = std::max<Cardinal>(sizeOfImage, (s.VirtualAddress + vs + 0xFFF) & ~0xFFFu);
        }
        IMAGE_FILE_HEADER fh{};
        fh.Machine = Machine ? Machine : (Is64 ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386);
        fh.NumberOfSections = static_cast<Word>(Sections.size());
        fh.TimeDateStamp = TimeDateStamp;
        fh.SizeOfOptionalHeader = Is64 ? sizeof(IMAGE_OPTIONAL_HEADER64) : sizeof(IMAGE_OPTIONAL_HEADER32);
        fh.Characteristics = Characteristics;
        Cardinal sig = IMAGE_NT_SIGNATURE;
        std::memcpy(&out[ntOffset], &sig, 4);
        std::memcpy(&out[ntOffset + 4], &fh, sizeof fh);
        if (Is64) {
            IMAGE_OPTIONAL_HEADER64 oh{};
            oh.Magic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
            oh.SizeOfCode = SizeOfCode;
            oh.SizeOfInitializedData = SizeOfInitializedData;
            oh.SizeOfUninitializedData = SizeOfUninitializedData;
            oh.BaseOfCode = BaseOfCode;
            oh.ImageBase = 0x180000000ull;
            oh.SectionAlignment = 0x1000;
            oh.FileAlignment = fileAlign;
            oh.SizeOfImage = sizeOfImage;
            oh.SizeOfHeaders = headersSize;
            oh.NumberOfRvaAndSizes = 16;
            std::memcpy(oh.DataDirectory, Directories, sizeof Directories);
            std::memcpy(&out[ntOffset + 24], &oh, sizeof oh);
        } else {
            IMAGE_OPTIONAL_HEADER32 oh{};
            oh.Magic = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
            oh.SizeOfCode = SizeOfCode;
            oh.SizeOfInitializedData = SizeOfInitializedData;
            oh.SizeOfUninitializedData = SizeOfUninitializedData;
            oh.BaseOfCode = BaseOfCode;
            oh.BaseOfData = BaseOfData;
            oh.ImageBase = 0x10000000;
            oh.SectionAlignment = 0x1000;
            oh.FileAlignment = fileAlign;
            oh.SizeOfImage = sizeOfImage;
            oh.SizeOfHeaders = headersSize;
            oh.NumberOfRvaAndSizes = 16;
            std::memcpy(oh.DataDirectory, Directories, sizeof Directories);
            std::memcpy(&out[ntOffset + 24], &oh, sizeof oh);
        }
        Cardinal table = ntOffset + 24 + fh.SizeOfOptionalHeader;
        for (std::size_t i = 0; i < Sections.size(); ++i) {
            const auto& s = Sections[i];
            IMAGE_SECTION_HEADER sh{};
            std::memcpy(sh.Name, s.Name.data(), std::min<std::size_t>(8, s.Name.size()));
            sh.VirtualSize = s.VirtualSize ? s.VirtualSize : static_cast<Cardinal>(s.Data.size());
            sh.VirtualAddress = s.VirtualAddress;
            sh.SizeOfRawData = static_cast<Cardinal>((s.Data.size() + fileAlign - 1) / fileAlign * fileAlign);
            sh.PointerToRawData = sh.SizeOfRawData ? static_cast<Cardinal>(out.size()) : 0;
            sh.Characteristics = s.Characteristics;
            std::memcpy(&out[table + i * sizeof sh], &sh, sizeof sh);
            std::vector<Byte> raw(s.Data);
            raw.resize(sh.SizeOfRawData, 0);
            out.insert(out.end(), raw.begin(), raw.end());
        }
        return out;
    }
};

inline void Put32(std::vector<Byte>& b, std::size_t at, Cardinal v)
{
    if (b.size() < at + 4) b.resize(at + 4, 0);
    std::memcpy(&b[at], &v, 4);
}
inline void Put16(std::vector<Byte>& b, std::size_t at, Word v)
{
    if (b.size() < at + 2) b.resize(at + 2, 0);
    std::memcpy(&b[at], &v, 2);
}
inline void PutStr(std::vector<Byte>& b, std::size_t at, const std::string& s)
{
    if (b.size() < at + s.size() + 1) b.resize(at + s.size() + 1, 0);
    std::memcpy(&b[at], s.c_str(), s.size() + 1);
}

// A private folder per test process, removed at exit by the test.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/kvx_pe_XXXXXX";
        char* dir = ::mkdtemp(tmpl);
        if (dir) FPath = dir;
    }
    ~TempDir()
    {
        if (!FPath.empty()) std::system(("rm -rf '" + FPath + "'").c_str());
    }
    std::string Write(const std::string& name, const std::vector<Byte>& bytes) const
    {
        std::string path = FPath + "/" + name;
        std::ofstream f(path, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    const std::string& Path() const { return FPath; }

private:
    std::string FPath;
};

inline String Local(const std::string& path) { return String(path.begin(), path.end()); }

// The folder of the cross-compiled fixtures for a width, empty when the
// compilers were missing at build time.
inline std::string FixtureDir(int width)
{
#ifdef KVX_PE_FIXTURES_DIR
    std::string dir = std::string(KVX_PE_FIXTURES_DIR) + "/win" + std::to_string(width);
    return ::access((dir + "/fixlib.dll").c_str(), R_OK) == 0 ? dir : std::string();
#else
    (void)width;
    return std::string();
#endif
}

#define PETEST_REQUIRE_FIXTURES(width)                                                                      \
    do {                                                                                                    \
        if (petest::FixtureDir(width).empty())                                                              \
            GTEST_SKIP() << "the mingw-w64 cross compilers were not found at build time (scripts/deps.sh)"; \
    } while (0)

} // namespace petest
