// Small helpers shared by the fuzz targets: a hard check that aborts (so
// libFuzzer keeps the input), a scratch folder per process for targets that
// must go through real files, and a whole-buffer file write.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

inline void FuzzCheck(bool ok)
{
    if (!ok)
        std::abort();
}

// One folder per process, removed when the fuzzer exits; in memory where the
// system offers it, since the code under test flushes its writes to disk.
class TFuzzScratchDir {
public:
    explicit TFuzzScratchDir(const char* stem)
    {
        std::error_code ec;
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
        std::string pattern = (base / (std::string(stem) + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr)
            std::abort();
        FDir = pattern;
    }
    ~TFuzzScratchDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(FDir, ec);
    }
    TFuzzScratchDir(const TFuzzScratchDir&) = delete;
    TFuzzScratchDir& operator=(const TFuzzScratchDir&) = delete;

    const std::string& Path() const { return FDir; }

private:
    std::string FDir;
};

inline void FuzzWriteBytes(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size)
        std::abort();
    std::fclose(f);
}
