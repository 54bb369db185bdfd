// kvxdemo: the demo site's helper for scripts/run. It prints the SQL that
// creates the demo site (for psql) and lays out the site's drive C with the
// site INI file that the import service finds through the drive map.
//
//   kvxdemo sql [--rows N] [--good-only]   the site and N staged rows
//   kvxdemo drive FOLDER                   writes FOLDER/c/BREVLUND.Cfg/BREVLUND.ini,
//                                          prints the drive map (KVX_DRIVES)
#include "service/demo/DemoSite.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

int Usage(std::ostream& Out, int Code)
{
    Out << "usage: kvxdemo sql [--rows N] [--good-only]\n"
           "       kvxdemo drive FOLDER\n";
    return Code;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return Usage(std::cerr, 2);
    const std::string Command = argv[1];
    if (Command == "--help" || Command == "-h")
        return Usage(std::cout, 0);
    if (Command == "sql") {
        int Rows = kvxdemo::DemoRows;
        bool WithBadRows = true;
        for (int I = 2; I < argc; ++I) {
            if (std::strcmp(argv[I], "--rows") == 0 && I + 1 < argc) {
                char* End = nullptr;
                const long Value = std::strtol(argv[++I], &End, 10);
                if (*End != '\0' || Value < 0 || Value > 10000000)
                    return Usage(std::cerr, 2);
                Rows = static_cast<int>(Value);
            } else if (std::strcmp(argv[I], "--good-only") == 0) {
                WithBadRows = false;
            } else {
                return Usage(std::cerr, 2);
            }
        }
        for (const std::string& Statement : kvxdemo::SiteStatements())
            std::cout << Statement << ";\n";
        for (const std::string& Statement : kvxdemo::StagingStatements(Rows, WithBadRows))
            std::cout << Statement << ";\n";
        return 0;
    }
    if (Command == "drive" && argc == 3) {
        std::cout << kvxdemo::WriteSiteDrive(argv[2]) << "\n";
        return 0;
    }
    return Usage(std::cerr, 2);
}
