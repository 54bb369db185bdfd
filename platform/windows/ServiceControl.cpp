// Service control manager and network browsing stand-ins: one table of
// local services under a lock, handles that are small heap records naming
// what they opened. See ServiceControl.h for what a Linux host reports.
#include "windows/ServiceControl.h"

#include "rtl/HoldOff.h"
#include "rtl/StrUtils.h"
#include "rtl/SysServices.h"

#include <map>
#include <mutex>

namespace {

struct TServiceTable {
    THoldOffMutex Lock;
    std::vector<ENUM_SERVICE_STATUS> Services;
    std::map<String, std::vector<String>> StartArguments;
};

TServiceTable& Table()
{
    static TServiceTable* T = new TServiceTable();  // lives to the process end
    return *T;
}

// A manager handle has an empty service name; a service handle names its
// service. The tag tells a live handle from garbage passed by mistake.
struct THandleRecord {
    static constexpr Cardinal Live = 0x53434D48;
    Cardinal Tag = Live;
    String ServiceName;
};

THandleRecord* Record(SC_HANDLE Handle)
{
    auto* R = static_cast<THandleRecord*>(Handle);
    return R != nullptr && R->Tag == THandleRecord::Live ? R : nullptr;
}

ENUM_SERVICE_STATUS* FindService(std::vector<ENUM_SERVICE_STATUS>& Services, const String& Name)
{
    for (ENUM_SERVICE_STATUS& S : Services)
        if (SameText(S.ServiceName, Name))
            return &S;
    return nullptr;
}

} // namespace

String LocalMachineName() { return u"localhost"; }

SC_HANDLE OpenSCManagerW(const String& MachineName, Cardinal /*DesiredAccess*/)
{
    if (!MachineName.empty()) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    return new THandleRecord();
}

SC_HANDLE OpenServiceW(SC_HANDLE Manager, const String& ServiceName, Cardinal /*DesiredAccess*/)
{
    THandleRecord* M = Record(Manager);
    if (M == nullptr || !M->ServiceName.empty()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    TServiceTable& T = Table();
    std::lock_guard<THoldOffMutex> Guard(T.Lock);
    if (FindService(T.Services, ServiceName) == nullptr) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    auto* R = new THandleRecord();
    R->ServiceName = ServiceName;
    return R;
}

bool CloseServiceHandle(SC_HANDLE Handle)
{
    THandleRecord* R = Record(Handle);
    if (R == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    R->Tag = 0;
    delete R;
    return true;
}

bool EnumServicesStatusW(SC_HANDLE Manager, Cardinal /*ServiceType*/, Cardinal /*ServiceState*/,
                         std::vector<ENUM_SERVICE_STATUS>& Services)
{
    THandleRecord* M = Record(Manager);
    if (M == nullptr || !M->ServiceName.empty()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    TServiceTable& T = Table();
    std::lock_guard<THoldOffMutex> Guard(T.Lock);
    Services = T.Services;
    return true;
}

namespace {

// Runs Step on the service a handle names, under the table's lock.
template <class F>
bool WithService(SC_HANDLE Service, F Step)
{
    THandleRecord* R = Record(Service);
    if (R == nullptr || R->ServiceName.empty()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    TServiceTable& T = Table();
    std::lock_guard<THoldOffMutex> Guard(T.Lock);
    ENUM_SERVICE_STATUS* S = FindService(T.Services, R->ServiceName);
    if (S == nullptr) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return false;
    }
    return Step(*S, T);
}

} // namespace

bool QueryServiceStatus(SC_HANDLE Service, SERVICE_STATUS& Status)
{
    return WithService(Service, [&](ENUM_SERVICE_STATUS& S, TServiceTable&) {
        Status = S.ServiceStatus;
        return true;
    });
}

bool StartServiceW(SC_HANDLE Service, const std::vector<String>& Arguments)
{
    return WithService(Service, [&](ENUM_SERVICE_STATUS& S, TServiceTable& T) {
        if (S.ServiceStatus.dwCurrentState != SERVICE_STOPPED) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return false;
        }
        S.ServiceStatus.dwCurrentState = SERVICE_RUNNING;
        T.StartArguments[UpperCase(S.ServiceName)] = Arguments;
        return true;
    });
}

bool ControlService(SC_HANDLE Service, Cardinal Control, SERVICE_STATUS& Status)
{
    return WithService(Service, [&](ENUM_SERVICE_STATUS& S, TServiceTable&) {
        if (Control == SERVICE_CONTROL_STOP) {
            if (S.ServiceStatus.dwCurrentState == SERVICE_STOPPED) {
                SetLastError(ERROR_SERVICE_NOT_ACTIVE);
                return false;
            }
            S.ServiceStatus.dwCurrentState = SERVICE_STOPPED;
        }
        Status = S.ServiceStatus;
        return true;
    });
}

Cardinal NetServerEnum(Cardinal /*ServerType*/, std::vector<String>& Names)
{
    Names.clear();
    return 0;
}

void SetLocalServices(const std::vector<ENUM_SERVICE_STATUS>& Services)
{
    TServiceTable& T = Table();
    std::lock_guard<THoldOffMutex> Guard(T.Lock);
    T.Services = Services;
    T.StartArguments.clear();
}

std::vector<ENUM_SERVICE_STATUS> GetLocalServices()
{
    TServiceTable& T = Table();
    std::lock_guard<THoldOffMutex> Guard(T.Lock);
    return T.Services;
}

std::vector<String> LastStartArguments(const String& ServiceName)
{
    TServiceTable& T = Table();
    std::lock_guard<THoldOffMutex> Guard(T.Lock);
    auto It = T.StartArguments.find(UpperCase(ServiceName));
    return It == T.StartArguments.end() ? std::vector<String>() : It->second;
}
