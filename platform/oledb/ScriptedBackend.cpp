// The scripted backend (see ScriptedBackend.h).
#include "oledb/ScriptedBackend.h"

#include <atomic>
#include <utility>

namespace {

class TScriptedStatement final : public IBackendStatement {
public:
    explicit TScriptedStatement(std::shared_ptr<TScriptedServer> server) : FServer(std::move(server)) {}

    void SetQueryTimeout(Cardinal seconds) override { FTimeout = seconds; }
    // The scripted server plays SQL Server's subscriptions: it takes them.
    void SetQueryNotification(const TQueryNotification&) override {}

    void Execute(const String& sql, std::vector<TBackendParam>* params) override
    {
        FServer->AddLog(sql);
        TScriptedBatch batch = FServer->OnExecute ? FServer->OnExecute(sql, params) : TScriptedBatch{};
        Start(std::move(batch), params);
    }

    // The columns of the first result the script would give, without
    // running anything else of it.
    std::vector<TBackendColumn> DescribeResult(const String& sql) override
    {
        CloseResults();
        FServer->AddLog(u"<describe> " + sql);
        TScriptedBatch batch = FServer->OnExecute ? FServer->OnExecute(sql, nullptr) : TScriptedBatch{};
        if (batch.ExecuteError)
            throw EBackendError(batch.ExecuteError->Failure, batch.ExecuteError->Diags);
        return batch.Results.empty() ? std::vector<TBackendColumn>{} : batch.Results.front().Columns;
    }

    void Catalog(TCatalogQuery query, const TCatalogArgs& args) override
    {
        FServer->AddLog(u"<catalog>");
        TScriptedBatch batch = FServer->OnCatalog ? FServer->OnCatalog(query, args) : TScriptedBatch{};
        Start(std::move(batch), nullptr);
    }

    const std::vector<TBackendColumn>& GetColumns() override { return Current() ? Current()->Columns : FNone; }
    Int64 GetRowsAffected() override { return Current() && Current()->Columns.empty() ? Current()->RowsAffected : -1; }

    bool Fetch(std::vector<TBackendValue>& row) override
    {
        Step(TScriptStep::Fetch);
        const TScriptedResult* r = Current();
        if (!r || r->Columns.empty() || FRow >= r->Rows.size())
            return false;
        row = r->Rows[FRow++];
        return true;
    }

    bool NextResult() override
    {
        if (!FActive)
            return false;
        Step(TScriptStep::NextResult);
        ++FIndex;
        return Enter();
    }

    std::vector<TBackendDiag> TakeMessages() override { return std::exchange(FMessages, {}); }

    void CloseResults() override
    {
        FActive = false;
        FBatch = {};
        FIndex = 0;
    }

    void Cancel() override { FCancel = true; }

private:
    const TScriptedResult* Current() const
    {
        return FActive && FIndex < FBatch.Results.size() ? &FBatch.Results[FIndex] : nullptr;
    }

    void Start(TScriptedBatch batch, std::vector<TBackendParam>* params)
    {
        CloseResults();
        FCancel = false;
        FParams = params;
        FBatch = std::move(batch);
        Step(TScriptStep::Execute);
        if (FBatch.ExecuteError)
            throw EBackendError(FBatch.ExecuteError->Failure, FBatch.ExecuteError->Diags);
        if (FBatch.Results.empty())
            FBatch.Results.push_back(TScriptedResult{});
        FActive = true;
        FIndex = 0;
        Enter();
    }

    // Makes result FIndex current; past the last, writes the outputs.
    bool Enter()
    {
        FRow = 0;
        if (FIndex >= FBatch.Results.size()) {
            if (FParams) {
                std::size_t next = 0;
                for (TBackendParam& p : *FParams)
                    if (p.Direction != TParamDirection::Input && next < FBatch.OutputValues.size())
                        p.Value = FBatch.OutputValues[next++];
            }
            FActive = false;
            return false;
        }
        TScriptedResult& r = FBatch.Results[FIndex];
        FMessages.insert(FMessages.end(), r.Messages.begin(), r.Messages.end());
        if (r.Error) {
            TScriptedFailure e = *r.Error;
            // The failed statement is passed; the batch may go on after it.
            r.Error.reset();
            r.Columns.clear();
            r.Rows.clear();
            throw EBackendError(e.Failure, e.Diags);
        }
        return true;
    }

    void Step(TScriptStep step)
    {
        if (FServer->OnStep)
            FServer->OnStep(step, *this);
        if (FCancel.exchange(false)) {
            CloseResults();
            throw EBackendError(TBackendFailure::Canceled,
                                {TBackendDiag{u"HY008", 0, u"Operation canceled"}});
        }
    }

    std::shared_ptr<TScriptedServer> FServer;
    Cardinal FTimeout = 0;
    std::atomic<bool> FCancel{false};
    bool FActive = false;
    TScriptedBatch FBatch;
    std::size_t FIndex = 0;
    std::size_t FRow = 0;
    std::vector<TBackendParam>* FParams = nullptr;
    std::vector<TBackendDiag> FMessages;
    const std::vector<TBackendColumn> FNone;
};

class TScriptedConnection final : public IBackendConnection {
public:
    explicit TScriptedConnection(std::shared_ptr<TScriptedServer> server) : FServer(std::move(server)) {}

    void Connect(const String& connectionString, Cardinal) override
    {
        FServer->AddLog(u"CONNECT " + connectionString);
        if (FServer->ConnectError)
            throw EBackendError(FServer->ConnectError->Failure, FServer->ConnectError->Diags);
        FConnected = true;
    }
    void Disconnect() override
    {
        if (FConnected)
            FServer->AddLog(u"DISCONNECT");
        FConnected = false;
    }
    bool IsConnected() const override { return FConnected; }
    TServerKind GetServerKind() const override { return FServer->Kind; }
    String GetInfo(TBackendInfo what) override
    {
        switch (what) {
        case TBackendInfo::DbmsName:
            return FServer->Kind == TServerKind::PostgreSQL ? u"PostgreSQL" : u"Microsoft SQL Server";
        case TBackendInfo::DbmsVersion:
            return u"11.00.0000";
        case TBackendInfo::DriverName:
            return u"scripted";
        case TBackendInfo::DriverVersion:
            return u"01.00.0000";
        case TBackendInfo::ServerName:
            return u"scripted";
        case TBackendInfo::CurrentCatalog:
            return FServer->CurrentCatalog;
        }
        return {};
    }
    void SetCurrentCatalog(const String& database) override
    {
        FServer->AddLog(u"USE " + database);
        FServer->CurrentCatalog = database;
    }
    std::unique_ptr<IBackendStatement> CreateStatement() override
    {
        if (!FConnected)
            throw EBackendError(TBackendFailure::NotConnected,
                                {TBackendDiag{u"08003", 0, u"The connection is not open."}});
        return std::make_unique<TScriptedStatement>(FServer);
    }
    void SetAutoCommit(bool on) override
    {
        if (on != FAutoCommit)
            FServer->AddLog(on ? u"AUTOCOMMIT ON" : u"BEGIN");
        FAutoCommit = on;
    }
    bool GetAutoCommit() const override { return FAutoCommit; }
    void EndTransaction(bool commit) override { FServer->AddLog(commit ? u"COMMIT" : u"ROLLBACK"); }

private:
    std::shared_ptr<TScriptedServer> FServer;
    bool FConnected = false;
    bool FAutoCommit = true;
};

}  // namespace

std::unique_ptr<IBackendConnection> TScriptedServer::CreateConnection()
{
    return std::make_unique<TScriptedConnection>(shared_from_this());
}

std::vector<String> TScriptedServer::GetLog() const
{
    std::lock_guard<std::mutex> g(FLock);
    return FLog;
}

void TScriptedServer::AddLog(const String& entry)
{
    std::lock_guard<std::mutex> g(FLock);
    FLog.push_back(entry);
}
