#include "db/Connection.h"

#include "db/DataSet.h"

#include <algorithm>
#include <exception>

TCustomConnection::TCustomConnection(TComponent* owner) : TComponent(owner)
{
}

TCustomConnection::~TCustomConnection()
{
    Destroying();
    // The free-notification links to client components go with this
    // object; the lists only hold plain pointers.
    clients_.clear();
    dataSets_.clear();
}

void TCustomConnection::SetConnected(bool value)
{
    if (GetComponentState().Contains(csReading)) {
        streamedConnected_ = value;
        return;
    }
    if (value == GetConnected())
        return;
    if (value) {
        if (BeforeConnect)
            BeforeConnect(this);
        ConnectToServer();
        SendConnectEvent(true);
        if (AfterConnect)
            AfterConnect(this);
    } else {
        // Descendants disconnect from their destructor, where nothing may
        // raise: there every step runs and errors are dropped. Otherwise a
        // raising BeforeDisconnect keeps the connection open, but once the
        // clients are being told the disconnect completes, and the first
        // error reaches the caller afterwards (AfterDisconnect skipped).
        bool destroying = IsDestroying();
        bool quiet = UnwindingException();
        std::exception_ptr error;
        auto attempt = [&](auto&& step) {
            try {
                step();
            } catch (...) {
                if (!error)
                    error = std::current_exception();
            }
        };
        if (BeforeDisconnect && !quiet) {
            if (destroying)
                attempt([&] { BeforeDisconnect(this); });
            else
                BeforeDisconnect(this);
        }
        attempt([&] { SendConnectEvent(false); });
        attempt([&] { DisconnectFromServer(); });
        if (destroying)
            return;
        if (error)
            std::rethrow_exception(error);
        if (AfterDisconnect && !quiet)
            AfterDisconnect(this);
    }
}

void TCustomConnection::Loaded()
{
    TComponent::Loaded();
    if (streamedConnected_)
        SetConnected(true);
}

void TCustomConnection::RegisterClient(TObject* client, TConnectChangeEvent event)
{
    if (client == nullptr)
        return;
    auto it = std::find_if(clients_.begin(), clients_.end(), [&](const TClient& c) { return c.client == client; });
    if (it != clients_.end()) {
        it->event = std::move(event);
        return;
    }
    clients_.push_back({client, std::move(event)});
    if (auto* ds = dynamic_cast<TDataSet*>(client))
        dataSets_.push_back(ds);
    // A client component that goes away must not stay behind as a dangling
    // pointer in the registry.
    if (auto* component = dynamic_cast<TComponent*>(client))
        FreeNotification(component);
}

void TCustomConnection::UnRegisterClient(TObject* client)
{
    if (!IsClient(client))
        return;
    Forget(client);
    if (auto* component = dynamic_cast<TComponent*>(client))
        RemoveFreeNotification(component);
}

void TCustomConnection::Forget(TObject* client)
{
    clients_.erase(std::remove_if(clients_.begin(), clients_.end(), [&](const TClient& c) { return c.client == client; }),
                   clients_.end());
    dataSets_.erase(std::remove(dataSets_.begin(), dataSets_.end(), client), dataSets_.end());
}

bool TCustomConnection::IsClient(const TObject* client) const
{
    return std::any_of(clients_.begin(), clients_.end(), [&](const TClient& c) { return c.client == client; });
}

TObject* TCustomConnection::GetClient(int index) const
{
    if (index < 0 || index >= GetClientCount())
        throw EListError(u"List index out of bounds (%d)", {index});
    return clients_[static_cast<std::size_t>(index)].client;
}

TDataSet* TCustomConnection::GetDataSet(int index) const
{
    if (index < 0 || index >= GetDataSetCount())
        throw EListError(u"List index out of bounds (%d)", {index});
    return dataSets_[static_cast<std::size_t>(index)];
}

void TCustomConnection::SendConnectEvent(bool connecting)
{
    // Work on a snapshot: handlers may change the registry.
    std::vector<TObject*> snapshot;
    snapshot.reserve(clients_.size());
    for (const TClient& c : clients_)
        snapshot.push_back(c.client);
    // A client that raises while told of an open stops the open there; a
    // closing connection tells every client and raises the first error
    // after the last one.
    std::exception_ptr error;
    for (TObject* client : snapshot) {
        auto it = std::find_if(clients_.begin(), clients_.end(), [&](const TClient& c) { return c.client == client; });
        if (it == clients_.end() || !it->event || UnwindingException())
            continue;
        TConnectChangeEvent event = it->event;  // the handler may unregister its client
        if (connecting) {
            event(this, connecting);
            continue;
        }
        try {
            event(this, connecting);
        } catch (...) {
            if (!error)
                error = std::current_exception();
        }
    }
    if (error)
        std::rethrow_exception(error);
}

void TCustomConnection::Notification(TComponent* component, TOperation operation)
{
    TComponent::Notification(component, operation);
    if (operation == opRemove && IsClient(component))
        Forget(component);
}
