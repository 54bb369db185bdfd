// The shared frame of the upload senders' tests: a scratch folder, a peer
// server, the options and the files to attach, and one send through the
// sender framework with a sender of the class under test.
#pragma once

#include "PythonPeer.h"
#include "pallixlog/ESender.h"
#include "rtl/Lists.h"
#include "rtl/Utf.h"

namespace peertest {

template <class TSender>
class UploadFixture : public ::testing::Test {
protected:
    // Writes a file into the scratch folder and attaches it.
    String AddFile(const std::string& name, const std::string& bytes)
    {
        WriteAll(Dir.Path / name, bytes);
        String path = UTF8ToString((Dir.Path / name).string());
        Files.Add(path);
        return path;
    }
    TResponse Send()
    {
        TSender sender;
        TResponse response;
        SendWithSender(&sender, Options.get(), &Files, response, nullptr, nullptr, nullptr);
        return response;
    }

    TempFolder Dir;
    Peer Server;
    TCheckedPtr<TPallixModuleOptions> Options{CreateChecked<TPallixModuleOptions>()};
    TStringList Files;
};

} // namespace peertest
