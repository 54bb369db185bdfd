// The demo site on the private PostgreSQL for the tests that run the
// service executable: its configuration database, a number of its rows
// staged, and a folder holding the drive its INI file is found on.
#pragma once

#include "BvTestSupport.h"
#include "pallixlog/tests/PythonPeer.h"

#include "service/demo/DemoSite.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>

#include <stdlib.h>

namespace BvTest {

// Text quoted for sh: in single quotes, a single quote written as '\''.
inline std::string ShellQuote(const std::string& Text)
{
    std::string Out = "'";
    for (char C : Text)
        Out += C == '\'' ? std::string("'\\''") : std::string(1, C);
    return Out + "'";
}

class TDemoSiteTest : public TPgSiteTest {
protected:
    // How many demo rows SetUp stages (0: the test stages its own).
    virtual int RowsStagedAtStart() const { return 0; }

    void SetUp() override
    {
        TPgSiteTest::SetUp();
        if (!Ready())
            return;
        Admin = std::make_unique<TAdmin>(u"cfg");
        for (const std::string& Statement : kvxdemo::SiteStatements())
            Admin->Exec(UTF8ToString(Statement));
        if (RowsStagedAtStart() > 0)
            for (const std::string& Statement : kvxdemo::StagingStatements(RowsStagedAtStart()))
                Admin->Exec(UTF8ToString(Statement));
        std::string Pattern = (std::filesystem::temp_directory_path() / "kvx-demosite-XXXXXX").string();
        ASSERT_NE(::mkdtemp(Pattern.data()), nullptr);
        Folder = Pattern;
        Drives = kvxdemo::WriteSiteDrive(Folder);
    }
    void TearDown() override
    {
        Admin.reset();
        OLEDBConnTest::UnregisterSqlServerClasses();
        if (!Folder.empty()) {
            std::error_code Ignored;
            std::filesystem::remove_all(Folder, Ignored);
        }
    }

    // Where the report collector DeliverReportsTo starts keeps the reports.
    std::filesystem::path ReportsFolder() const { return std::filesystem::path(Folder) / "reports"; }

    // Starts the report collector (scripts/report-collector.py) with the
    // given Python and points the site's error reporting at it (uploads).
    static std::filesystem::path CollectorScript()
    {
        return peertest::SourcePath(std::filesystem::path("scripts") / "report-collector.py");
    }
    void DeliverReportsTo(peertest::Peer& Server, const std::string& Python)
    {
        ASSERT_TRUE(Server.Start(Python, CollectorScript(), {"--dir", ReportsFolder().string()})) << Server.Error;
        const std::string Port = std::to_string(Server.Port);
        std::ofstream(std::filesystem::path(Folder) / "c" / "BREVLUND.Cfg" / "ErrorReporting.ini")
            << "[ErrorReporting]\r\nMethod=4\r\nURL=http://127.0.0.1:" << Port << "/upload\r\nWebPort=" << Port
            << "\r\n";
    }

    std::unique_ptr<TAdmin> Admin;
    std::string Folder;
    std::string Drives;
};

} // namespace BvTest
