// The service control manager and network browsing in the shape of the
// Windows calls that the connect-dialog support makes: listing the machines
// of the local network, and listing, querying, starting and stopping the
// services of a machine.
//
// A Linux host runs no Windows services and has no network browser, so the
// network list is always empty, remote machines cannot be reached, and the
// local machine reports the services of a table that starts empty. Tests
// fill that table (SetLocalServices) to drive the callers through states a
// real manager could report.
#pragma once

#include "rtl/RtlTypes.h"
#include "rtl/SysServices.h"

#include <vector>

using SC_HANDLE = void*;

constexpr Cardinal SC_MANAGER_CONNECT = 0x0001;
constexpr Cardinal SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr Cardinal SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr Cardinal SERVICE_ALL_ACCESS = 0xF01FF;
constexpr Cardinal SERVICE_WIN32 = 0x30;
constexpr Cardinal SERVICE_STATE_ALL = 3;
constexpr Cardinal SERVICE_CONTROL_STOP = 1;

constexpr Cardinal SERVICE_STOPPED = 1;
constexpr Cardinal SERVICE_START_PENDING = 2;
constexpr Cardinal SERVICE_STOP_PENDING = 3;
constexpr Cardinal SERVICE_RUNNING = 4;
constexpr Cardinal SERVICE_CONTINUE_PENDING = 5;
constexpr Cardinal SERVICE_PAUSE_PENDING = 6;
constexpr Cardinal SERVICE_PAUSED = 7;

constexpr Cardinal ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr Cardinal ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr Cardinal ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr Cardinal RPC_S_SERVER_UNAVAILABLE = 1722;

struct SERVICE_STATUS {
    Cardinal dwServiceType = SERVICE_WIN32;
    Cardinal dwCurrentState = SERVICE_STOPPED;
    Cardinal dwControlsAccepted = 0;
    Cardinal dwWin32ExitCode = 0;
    Cardinal dwServiceSpecificExitCode = 0;
    Cardinal dwCheckPoint = 0;
    Cardinal dwWaitHint = 0;
};

struct ENUM_SERVICE_STATUS {
    String ServiceName;
    String DisplayName;
    SERVICE_STATUS ServiceStatus;
};

// The machine name that stands for this machine.
String LocalMachineName();

// Each answers nullptr / false with the thread's last error set on failure.
// MachineName empty: this machine; any other name is unreachable here
// (RPC_S_SERVER_UNAVAILABLE).
SC_HANDLE OpenSCManagerW(const String& MachineName, Cardinal DesiredAccess);
SC_HANDLE OpenServiceW(SC_HANDLE Manager, const String& ServiceName, Cardinal DesiredAccess);
bool CloseServiceHandle(SC_HANDLE Handle);
// Every service of the type in the given states; the buffer bookkeeping of
// the original call is the vector's.
bool EnumServicesStatusW(SC_HANDLE Manager, Cardinal ServiceType, Cardinal ServiceState,
                         std::vector<ENUM_SERVICE_STATUS>& Services);
bool QueryServiceStatus(SC_HANDLE Service, SERVICE_STATUS& Status);
// The table's service becomes running / stopped.
bool StartServiceW(SC_HANDLE Service, const std::vector<String>& Arguments);
bool ControlService(SC_HANDLE Service, Cardinal Control, SERVICE_STATUS& Status);

// The machines of the local network (level 100 names); answers 0 (no
// error) and an empty list, as no browser runs here.
Cardinal NetServerEnum(Cardinal ServerType, std::vector<String>& Names);

// The services the local machine reports; empty at start. The arguments
// of the last start of each service are kept for inspection.
void SetLocalServices(const std::vector<ENUM_SERVICE_STATUS>& Services);
std::vector<ENUM_SERVICE_STATUS> GetLocalServices();
std::vector<String> LastStartArguments(const String& ServiceName);
