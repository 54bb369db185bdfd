// Facts of the machine a crash report describes, in the shape the crash
// logger's system information asks for them: physical memory, disk space
// of a folder's volume, time since boot, the processor's name values (as
// the registry key of the first processor would hold them), the process's
// privileges and the command line as one text.
//
// The calls go through a replaceable provider so that tests can play any
// machine. The default provider reads sysinfo, statvfs, /proc/uptime,
// /proc/cpuinfo, the capabilities of /proc/self/status and
// /proc/self/cmdline.
#pragma once

#include "rtl/RtlTypes.h"

#include <vector>

struct TCPUNameValues {
    String ProcessorNameString; // "model name"
    String VendorIdentifier;    // "vendor_id"
    String Identifier;          // "Family f Model m Stepping s"
};

// One privilege of the process: the capabilities it may use, enabled when
// they are in its effective set.
struct TPrivilegeState {
    String Name;
    bool Enabled = false;
};

class TSystemFactsProvider {
public:
    virtual ~TSystemFactsProvider() = default;
    virtual bool GetPhysicalMemory(UInt64& total, UInt64& available) = 0;
    // Of the volume holding folder; available is what the caller may use.
    virtual bool GetDiskSpace(const String& folder, UInt64& total, UInt64& available) = 0;
    virtual UInt64 GetUptimeMilliseconds() = 0;
    virtual TCPUNameValues GetCPUNameValues() = 0;
    virtual bool GetPrivileges(std::vector<TPrivilegeState>& privileges) = 0;
    // The command line as the system would hand it over: the program and
    // its arguments, those holding blanks in double quotes.
    virtual String GetCommandLine() = 0;
};

TSystemFactsProvider& SystemFactsProvider();
// Installs provider (not owned); nullptr restores the default one.
void SetSystemFactsProvider(TSystemFactsProvider* provider);
