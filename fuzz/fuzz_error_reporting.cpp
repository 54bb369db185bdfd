// The site's "ErrorReporting.ini" of any bytes, read by the crash-report
// policy for one exception: the policy never raises (a raise would cost the
// report), always takes the exception, and leaves the report with the
// stored senders or exactly one sender of the site's methods.
#include "FuzzSupport.h"

#include "pallixlog/BrevlundPallixProcs7.h"
#include "pallixlog/EClasses.h"
#include "pallixlog/EException.h"
#include "pallixlog/EExceptionReaders.h"
#include "pallixlog/EModules.h"
#include "rtl/Exceptions.h"
#include "rtl/Paths.h"
#include "rtl/Utf.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr const Char* StoredSenders = u"TPXMailSMTPClientSender;TPXFTPSender";

// One site per process: the program on fake drive P, its site INI in the
// configuration folder, the policy started over options that name two
// senders.
class Site : public TFuzzScratchDir {
public:
    Site() : TFuzzScratchDir("kvx-fuzz-errorreporting")
    {
        std::filesystem::create_directories(Path() + "/App/BREVLUND.Cfg");
        std::ofstream(Path() + "/App/BREVLUND.Cfg/BREVLUND.ini") << "[DataProvider]\nConnStr=x\n";
        SetDriveMap(u"P=" + UTF8ToString(Path()));
        SetBvProgramFileName(u"P:\\App\\BREVLUND.APP\\KVXRecImport.exe");
        EExceptionReadersStart();
        FMain = CreateChecked<TPallixModuleOptions>(u"main");
        FMain->SetSenderClasses(StoredSenders);
        TheMain() = FMain;
        SetModuleOptionsFactory([](NativeUInt) { return TheMain(); });
        BrevlundPallixProcs7Start();
    }
    std::string IniPath() const { return Path() + "/App/BREVLUND.Cfg/ErrorReporting.ini"; }

private:
    static TPallixModuleOptions*& TheMain()
    {
        static TPallixModuleOptions* main = nullptr;
        return main;
    }
    TPallixModuleOptions* FMain;
};

const Site& TheSite()
{
    static Site site;
    return site;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Site& site = TheSite();
    FuzzWriteBytes(site.IniPath(), data, size);

    TExceptionData record;
    record.ExceptionType = u"EConvertError";
    record.ExceptionMessage = u"Not a number";
    record.ExceptionAddress = 0x1000;
    TPallixExceptionInfo* info = TPallixExceptionInfo::Create(record, false, false, CallStackMode(pxcsEmpty));
    bool handle = false;
    bool callNext = true;
    try {
        ConfigureErrorReport(info, handle, callNext);
    } catch (...) {
        std::abort();
    }
    FuzzCheck(handle);
    const String senders = info->GetOptions()->GetSenderClasses();
    FuzzCheck(senders == StoredSenders || senders.find(u';') == String::npos);
    info->Delete();
    return 0;
}
