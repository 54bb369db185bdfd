// Fixtures of the metadata and Service Broker tests: a scripted server that says which edition
// it is, keeps the statements and catalog calls it was asked for and answers
// catalog calls with rows a test gives, and fixed row sets that stand in for
// schema row sets the platform's provider does not serve.
//
// The provider's backend declarations clash with the access library's
// names, so the server is reached through this header only; its definition
// lives in MSMetaDataTestServer.cpp.
#pragma once

#include "oledb/OleDbIntf.h"

#include "rtl/RtlTypes.h"

#include <memory>
#include <vector>

namespace MSMetaTest {

class TMetaServer;
// Edition is the text the server gives for SERVERPROPERTY('EDITION').
std::shared_ptr<TMetaServer> NewMetaServer(const String& Edition);
// Every SQL Server class id answers with a connection to Server.
void RegisterMetaServer(const std::shared_ptr<TMetaServer>& Server);
// The statements run since the last call, the edition probe left out.
std::vector<String> TakeStatements(TMetaServer& Server);
// The catalog calls since the last call, each as
// "<query>|catalog|schema|name|column" ("-" for an argument not given).
std::vector<String> TakeCatalogCalls(TMetaServer& Server);
// The rows every catalog call answers (texts; "<null>" for null).
void SetCatalogRows(TMetaServer& Server, const std::vector<std::vector<String>>& Rows);

// Statements that contain Part answer one row set of the given columns
// and rows (as for FixedRowset; "NAME:x" is a binary column whose text is
// sent as UTF-16) and then write Outputs to the output parameters.
void ScriptStatement(TMetaServer& Server, const String& Part, const std::vector<String>& Columns,
                     const std::vector<std::vector<String>>& Rows, const std::vector<String>& Outputs = {},
                     bool Once = false);
// While held, a WAITFOR statement that no script answers waits (for at most
// about 5 s) until the hold is released, as a server waits for messages.
void HoldWaits(TMetaServer& Server, bool Hold);

// A row set of the given columns ("NAME" text, "NAME:i" integer,
// "NAME:b" boolean) and rows ("<null>" for null).
ComPtr<IRowset> FixedRowset(const std::vector<String>& Columns, const std::vector<std::vector<String>>& Rows);

}  // namespace MSMetaTest
