// The FTP upload sender: each attached file of a report is stored in a
// folder of an FTP server (binary transfer, passive mode unless the options
// say otherwise). It shares the web senders' send operation, URL handling
// and result codes (ESendWeb); what it adds is the FTP connection, the
// folders and the upload of each file.
#pragma once

#include "pallixlog/ESendWeb.h"

class TPXFTPSender : public TPXWebFilesSender {
public:
    String ClassName() const override { return StaticClassName(); }
    static String StaticClassName() { return u"TPXFTPSender"; }

    bool GetSSL() override;
    String GetProtocol() override;
    String GetURLOption() override;
    Integer GetPort() override;
    String GetLogin() override;
    String GetPassword() override;
    String GetProxyURL() override;
    Integer GetProxyPort() override;
    String GetProxyLogin() override;
    String GetProxyPassword() override;
    virtual bool GetPassiveMode();

    void UploadFiles(const TStrings& paths, const TStrings& names, TResponse& response) override;
    virtual void Connect(TResponse& response);
    virtual void UploadFileList(const TStrings& paths, const TStrings& names, TResponse& response);
    // False when the remote file could not be opened or written.
    virtual bool UploadFile(const String& path, const String& name, TResponse& response);

protected:
    // Makes every level of the folder, relative to the login directory;
    // failures (a level that exists) are ignored.
    void FTPForceDirectories(const String& folder);

    HINTERNET FInternet = nullptr;
    HINTERNET FConnect = nullptr;
    HINTERNET FFile = nullptr;
};

// Registers TPXFTPSender.
void ESendFTPStart();
void ESendFTPStop();
