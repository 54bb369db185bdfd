// A backend that replays what a test prescribes: for each statement text a
// batch of results (row sets, counts, informational messages, errors at any
// point) and the output values written back at the end. It lets the
// provider's tests take the paths a real server cannot be made to take on
// demand: class-20 errors, messages between results, a cancel at each step.
//
// One TScriptedServer stands for the server; each connection made from it
// logs what it was asked to do (statement texts, "BEGIN", "COMMIT",
// "ROLLBACK") so tests can check the order of calls.
#pragma once

#include "oledb/Backend.h"

#include <functional>
#include <mutex>

struct TScriptedFailure {
    TBackendFailure Failure = TBackendFailure::General;
    std::vector<TBackendDiag> Diags;
};

struct TScriptedResult {
    std::vector<TBackendColumn> Columns;  // none: the result is a count
    std::vector<std::vector<TBackendValue>> Rows;
    Int64 RowsAffected = -1;
    // Delivered when the result becomes current.
    std::vector<TBackendDiag> Messages;
    // Raised instead of making this result current.
    std::optional<TScriptedFailure> Error;
};

struct TScriptedBatch {
    std::optional<TScriptedFailure> ExecuteError;  // Execute itself fails
    std::vector<TScriptedResult> Results;
    // Written, in order, to the parameters that are not input-only once the
    // last result has been passed.
    std::vector<TBackendValue> OutputValues;
};

// The steps at which a test may intervene (to cancel, for instance).
enum class TScriptStep : Byte { Execute, Fetch, NextResult };

class TScriptedServer : public std::enable_shared_from_this<TScriptedServer> {
public:
    // The batch for a statement; an unscripted text gives one empty count.
    std::function<TScriptedBatch(const String& sql, const std::vector<TBackendParam>* params)> OnExecute;
    std::function<TScriptedBatch(TCatalogQuery query, const TCatalogArgs& args)> OnCatalog;
    // Called before each step of a statement; it may call Cancel on it.
    std::function<void(TScriptStep step, IBackendStatement& statement)> OnStep;
    // Raised by Connect when set.
    std::optional<TScriptedFailure> ConnectError;
    TServerKind Kind = TServerKind::SqlServer;
    String CurrentCatalog = u"master";

    std::unique_ptr<IBackendConnection> CreateConnection();

    // What the connections did, in order.
    std::vector<String> GetLog() const;
    void AddLog(const String& entry);

private:
    mutable std::mutex FLock;
    std::vector<String> FLog;
};
