// The program block of the record import service: starts the service
// application, creates the service object and the import data module, and
// runs the application in the mode the command line asks for (a systemd
// service by default, --console in the foreground, --install, --uninstall,
// --help). An exception that escapes goes to the program's last resort
// (HandleProgramException) and the process ends with exit code 1.

#include "service/serRecImport.h"

#include "rtl/Utf.h"
#include "windows/Services.h"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

// Before anything connects (KVXRecImportProviders.cpp).
void RegisterRecordImportProviders();

int main(int argc, char** argv)
{
    const std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "kvxrecimport";
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    int exitCode = 1;
    std::unique_ptr<TServiceApplication> application;
    try {
        application = std::make_unique<TServiceApplication>();
        try {
            application->Initialize(args);
        } catch (const EServiceUsage& E) {
            std::cerr << program << ": " << StringToUTF8(E.GetMessage()) << "\nTry '" << program
                      << " --help' for more information." << std::endl;
            return 2;
        }
        application->SetTitle(u"KVXRecordImport");
        application->CreateForm(ServiceInstance);
        // Installing, uninstalling and the help text need no database; only
        // a run creates the data module, whose creation connects.
        if (application->RunsService()) {
            RegisterRecordImportProviders();
            application->CreateForm(ImportDataModule);
        }
        exitCode = application->Run();
    } catch (const Exception& E) {
        // The exception caught is handed on: a thread may have recorded
        // none, or an older one.
        HandleProgramException(E);
        exitCode = 1;
    } catch (const std::exception& E) {
        HandleProgramException(Exception(UTF8ToString(E.what())));
        exitCode = 1;
    } catch (...) {
        HandleProgramException(Exception(u"An unknown error ended the program"));
        exitCode = 1;
    }
    // The service application owns both; they go with it, the data module
    // (created last) first.
    try {
        application.reset();
    } catch (...) {
        exitCode = 1;
    }
    ServiceInstance = nullptr;
    ImportDataModule = nullptr;
    return exitCode;
}
