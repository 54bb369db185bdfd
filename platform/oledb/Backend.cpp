// Backend errors and the kind of failure a SQLSTATE stands for.
#include "oledb/Backend.h"

namespace {

String FirstMessage(const std::vector<TBackendDiag>& diags)
{
    return diags.empty() ? String(u"Unspecified error") : diags.front().Message;
}

}  // namespace

EBackendError::EBackendError(TBackendFailure failure, std::vector<TBackendDiag> diags)
    : Exception(FirstMessage(diags)), FFailure(failure), FDiags(std::move(diags))
{
}

TBackendFailure FailureForSqlState(StringView s)
{
    // HYT00/HYT01: the statement or the login ran out of time; HY008: the
    // operation was cancelled; class 23: a constraint refused the row.
    if (s == u"HYT00" || s == u"HYT01")
        return TBackendFailure::Timeout;
    if (s == u"HY008")
        return TBackendFailure::Canceled;
    if (s.substr(0, 2) == u"23")
        return TBackendFailure::IntegrityViolation;
    if (s == u"28000")
        return TBackendFailure::AuthFailed;
    return TBackendFailure::General;
}

std::vector<TBackendColumn> IBackendStatement::DescribeResult(const String&)
{
    // A backend that cannot describe ahead says so like a driver would.
    throw EBackendError(TBackendFailure::General,
                        {TBackendDiag{u"HYC00", 0, u"Describing a statement without running it is not supported."}});
}

void IBackendStatement::SetQueryNotification(const TQueryNotification&)
{
    throw EBackendError(TBackendFailure::General,
                        {TBackendDiag{u"HYC00", 0, u"Query notifications are not available on this server."}});
}
