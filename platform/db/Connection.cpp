#include "db/Connection.h"

#include "db/DataSet.h"

#include <algorithm>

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
        if (BeforeDisconnect)
            BeforeDisconnect(this);
        SendConnectEvent(false);
        DisconnectFromServer();
        if (AfterDisconnect)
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
    for (TObject* client : snapshot) {
        auto it = std::find_if(clients_.begin(), clients_.end(), [&](const TClient& c) { return c.client == client; });
        if (it == clients_.end() || !it->event)
            continue;
        TConnectChangeEvent event = it->event;  // the handler may unregister its client
        event(this, connecting);
    }
}

void TCustomConnection::Notification(TComponent* component, TOperation operation)
{
    TComponent::Notification(component, operation);
    if (operation == opRemove && IsClient(component))
        Forget(component);
}
