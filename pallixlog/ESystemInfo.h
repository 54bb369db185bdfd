// System information of a crash report: the application, the user, the
// active window and control, the computer, the operating system and the
// network, each a getter returning a text or a number, plus the detection
// of a virtual machine or sandbox. The report's general section calls them
// in the order of this header. Nothing here raises: a fact the platform
// does not give is an empty text, 0 or false. Windows, displays, printers
// and video cards do not exist for this service and give "" (or 0).
//
// The platform is reached through the providers of windows/SystemFacts.h,
// windows/Adapters.h and windows/OSVersion.h, so tests play any machine.
#pragma once

#include "rtl/RtlTypes.h"

// --- application ------------------------------------------------------------------------

TDateTime GetApplicationStartDate();
TDateTime GetApplicationStartTime();
String GetAppNameText();
String GetAppVersionText();
String GetAppParameters();
// The parameters part of a command line: without the program (quoted or
// up to the first blank), trimmed; empty when nothing follows.
String ParametersFromCommandLine(const String& commandLine);
TDateTime GetAppCompilationDate();

// --- user -------------------------------------------------------------------------------
// (the user's name, owner, organization and e-mail: EIdentity.h)

// One line per privilege: its name padded to 31 characters, " - ON" or
// " - OFF", CR LF.
String GetUserPrivilegesText();

// --- active window and control ------------------------------------------------------------

String GetWindowClassName(NativeUInt window);
String GetWindowCaption(NativeUInt window);
String GetControlClassName(NativeUInt control);
String GetControlText(NativeUInt control);

// --- computer ----------------------------------------------------------------------------

UInt64 GetTotalPhysicalMemory();
UInt64 GetFreePhysicalMemory();
// Of the volume holding the logger's main module.
UInt64 GetTotalDiskSpace();
UInt64 GetFreeDiskSpace();
// Days since boot.
double GetSystemUpTime();
String GetCPUName();
String GetDisplayModeText();
Integer GetDisplayDPI();
String GetVideoCardText();
String GetDefaultPrinterText();
// Detected once and kept ("" when none); not detected, and not kept,
// while a debugger is attached.
String GetVirtualMachineName();
// Forgets the kept name (tests).
void ResetVirtualMachineName();
// What tells whether a debugger is attached; nullptr restores the real
// probe (tests play a traced process).
using TDebuggerProbe = bool (*)();
void SetVirtualMachineDebuggerProbe(TDebuggerProbe probe);

// The processor probes of the detection. A probe routine loads these
// registers, runs an instruction only a hypervisor answers and stores them
// back; RunProcessorProbe answers false when the routine raised a
// processor fault (SIGSEGV, SIGILL, ...) instead of completing, and leaves
// the signal handlers and mask as it found them. The routine is abandoned
// where it faulted, so it must own nothing.
struct TProbeRegisters {
    Cardinal Eax = 0, Ebx = 0, Ecx = 0, Edx = 0, Esi = 0;
};
using TProcessorProbe = void (*)(TProbeRegisters& regs);
bool RunProcessorProbe(TProcessorProbe probe, TProbeRegisters& regs);
// Each probe's answer: the product's name, or "" (false) on any other
// machine.
String ProbeVMwareBackdoor();
bool ProbeVirtualPC();
String ProbeParallels();

// --- operating system -----------------------------------------------------------------------

// On a host that is not Windows (windows/OSVersion.h GetHostSystem): the
// distribution's name and version with the architecture, the kernel's
// release as the build, no service pack, and the kernel's name with the
// architecture as the platform. On Windows the Windows forms.
String GetOSNameText();
String GetOSBuildText();
String GetServicePackText();
String GetSystemLanguageText();
String GetSystemUILanguageText();
String GetUserUILanguageText();
String GetCharsetText();
String GetPlatformText();

// --- network ---------------------------------------------------------------------------------

// Fills the six texts (one 15-character entry per adapter, joined by
// " - "); false when the adapters could not be read.
bool GetNetworkAdaptersInfo(String& ipAddresses, String& subnetMasks, String& gateways, String& primaryDNS,
                            String& secondaryDNS, String& dhcp);
// "a.b.c.d" as four groups of three digits; "" gives "000.000.000.000".
String FormatIPAddress(const String& address);

// --- file facts ---------------------------------------------------------------------------------

String GetFileNameAndDescription(const String& fileName);
String GetFileVersionText(const String& fileName);
String GetFileVersionOrZero(const String& fileName);
String GetAppFileDescription();
String GetFileProductVersion(const String& fileName);

struct TPXRect {
    Integer Left = 0, Top = 0, Right = 0, Bottom = 0;
};
TPXRect GetProcessWindowsRect(Cardinal processId);

// Records the start moment; the stop releases the kept texts.
void ESystemInfoStart();
void ESystemInfoStop();
