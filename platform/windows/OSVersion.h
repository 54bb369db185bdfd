// The operating system's version record and its version checks, in the
// shape of GetVersionExW, VerSetConditionMask and VerifyVersionInfoW.
//
// The calls go through a replaceable provider so that tests can play any
// system (a capped version report, a server, a missing entry point). The
// default provider describes this host as it is: it has no Windows version
// record (GetVersionExW fails with ERROR_NOT_SUPPORTED and there are no
// version checks), and GetHostSystem gives the distribution from
// os-release, the kernel's release and the machine's architecture, which
// is what a crash report shows of it.
#pragma once

#include "rtl/RtlTypes.h"

#include <string>

constexpr Cardinal VER_PLATFORM_WIN32s = 0;
constexpr Cardinal VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr Cardinal VER_PLATFORM_WIN32_NT = 2;

constexpr Byte VER_NT_WORKSTATION = 1;
constexpr Byte VER_NT_DOMAIN_CONTROLLER = 2;
constexpr Byte VER_NT_SERVER = 3;

// Type bits of VerifyVersionInfoW and VerSetConditionMask.
constexpr Cardinal VER_MINORVERSION = 0x0000001;
constexpr Cardinal VER_MAJORVERSION = 0x0000002;
constexpr Cardinal VER_BUILDNUMBER = 0x0000004;
constexpr Cardinal VER_PLATFORMID = 0x0000008;
constexpr Cardinal VER_PRODUCT_TYPE = 0x0000080;
// Conditions.
constexpr Byte VER_EQUAL = 1;
constexpr Byte VER_GREATER = 2;
constexpr Byte VER_GREATER_EQUAL = 3;
constexpr Byte VER_LESS = 4;
constexpr Byte VER_LESS_EQUAL = 5;

// The record sizes of the original platform: the extended record is 284
// bytes, the basic one 276.
constexpr Cardinal OSVERSIONINFOEXW_SIZE = 284;
constexpr Cardinal OSVERSIONINFOW_SIZE = 276;

struct TOSVersionInfoEx {
    Cardinal dwOSVersionInfoSize = OSVERSIONINFOEXW_SIZE;
    Cardinal dwMajorVersion = 0;
    Cardinal dwMinorVersion = 0;
    Cardinal dwBuildNumber = 0;
    Cardinal dwPlatformId = 0;
    String szCSDVersion; // at most 127 characters
    // The fields below belong to the extended record only.
    Word wServicePackMajor = 0;
    Word wServicePackMinor = 0;
    Word wSuiteMask = 0;
    Byte wProductType = 0;
};

// A host that is not Windows, as it describes itself.
struct THostSystem {
    String Name;          // the distribution's NAME from os-release, e.g. "Debian GNU/Linux"
    String Version;       // its VERSION (else VERSION_ID), e.g. "12 (bookworm)"
    String Kernel;        // the kernel's name, e.g. "Linux"
    String KernelRelease; // the kernel's release, e.g. "6.1.0-18-amd64"
    String Machine;       // the architecture, e.g. "x86_64"
};

class TOSVersionProvider {
public:
    virtual ~TOSVersionProvider() = default;
    // The host when it is not Windows; false for a Windows system, which
    // its version record describes.
    virtual bool GetHostSystem(THostSystem& host)
    {
        (void)host;
        return false;
    }
    // Fills the record for its dwOSVersionInfoSize; false with the last
    // error set when that size is not supported.
    virtual bool GetVersionExW(TOSVersionInfoEx& info) = 0;
    // Whether kernel32 exports VerSetConditionMask and VerifyVersionInfoW.
    virtual bool HasVerifyVersionInfo() = 0;
    // True when the system meets every condition of the mask for the
    // fields typeMask names.
    virtual bool VerifyVersionInfoW(const TOSVersionInfoEx& wanted, Cardinal typeMask, UInt64 conditionMask) = 0;
};

// The provider in force; nullptr restores the default one.
TOSVersionProvider& GetOSVersionProvider();
void SetOSVersionProvider(TOSVersionProvider* provider);

bool GetVersionExW(TOSVersionInfoEx& info);
bool GetHostSystem(THostSystem& host);
// The fields of os-release text: NAME (default "Linux") and VERSION, else
// VERSION_ID, quotes and escapes removed.
void ParseOSRelease(const std::string& text, THostSystem& host);
// Three bits per type bit, at the position of that bit's index.
UInt64 VerSetConditionMask(UInt64 conditionMask, Cardinal typeBit, Byte condition);

// Answers a VerifyVersionInfoW request against a system described by a
// record, as every provider that knows its own version does.
bool VerifyVersionAgainst(const TOSVersionInfoEx& system, const TOSVersionInfoEx& wanted, Cardinal typeMask,
                          UInt64 conditionMask);
