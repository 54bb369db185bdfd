// The connection base of the dataset framework: a component that connects
// to a server and keeps a registry of clients (datasets and other objects)
// that are told when it opens or closes.
#pragma once

#include "classes/Component.h"

#include <functional>
#include <vector>

class TDataSet;

// Told to a client after the connection opened (connecting true) and before
// it closes (connecting false).
using TConnectChangeEvent = std::function<void(TObject* sender, bool connecting)>;

class TCustomConnection : public TComponent {
public:
    explicit TCustomConnection(TComponent* owner);
    // Forgets the clients. The base cannot reach a descendant's server
    // any more at this point: descendants disconnect in their own destructor.
    ~TCustomConnection() override;
    String ClassName() const override { return u"TCustomConnection"; }

    void Open() { SetConnected(true); }
    void Close() { SetConnected(false); }
    // Whether the server connection is open; the base has none (false).
    virtual bool GetConnected() const { return false; }
    bool Connected() const { return GetConnected(); }
    // Opening: BeforeConnect, ConnectToServer, clients told (true),
    // AfterConnect. Closing: BeforeDisconnect, clients told (false),
    // DisconnectFromServer, AfterDisconnect; once the clients are told the
    // close completes even when one of them raises, and the first error
    // follows (without AfterDisconnect). While Destroying, closing never
    // raises. Nothing when the state does
    // not change; while the component is read from a stored form the value
    // is only remembered (StreamedConnected) and applied by Loaded.
    virtual void SetConnected(bool value);
    bool GetLoginPrompt() const { return loginPrompt_; }
    void SetLoginPrompt(bool value) { loginPrompt_ = value; }
    bool GetStreamedConnected() const { return streamedConnected_; }

    // Clients: event (may be empty) is called on every open and close.
    // Registering a client again replaces its event. Datasets among the
    // clients are listed in DataSets. A client component that is destroyed
    // leaves the registry by itself.
    virtual void RegisterClient(TObject* client, TConnectChangeEvent event = nullptr);
    virtual void UnRegisterClient(TObject* client);
    int GetClientCount() const { return static_cast<int>(clients_.size()); }
    // EListError "List index out of bounds (%d)" outside 0..count-1.
    TObject* GetClient(int index) const;
    bool IsClient(const TObject* client) const;
    int GetDataSetCount() const { return static_cast<int>(dataSets_.size()); }
    // EListError "List index out of bounds (%d)" outside 0..count-1.
    TDataSet* GetDataSet(int index) const;

    // Connects when the stored form said so.
    void Loaded() override;

    TNotifyEvent BeforeConnect, AfterConnect, BeforeDisconnect, AfterDisconnect;

protected:
    // The server work of opening and closing; nothing in the base.
    virtual void ConnectToServer() {}
    virtual void DisconnectFromServer() {}
    // Calls every client's event. A client may unregister itself (or
    // others) while it is told; clients registered during the broadcast
    // are not told this time.
    void SendConnectEvent(bool connecting);
    void SetStreamedConnected(bool value) { streamedConnected_ = value; }
    void Notification(TComponent* component, TOperation operation) override;

private:
    struct TClient {
        TObject* client;
        TConnectChangeEvent event;
    };
    void Forget(TObject* client);

    std::vector<TClient> clients_;
    std::vector<TDataSet*> dataSets_;
    bool loginPrompt_ = false;
    bool streamedConnected_ = false;
};
