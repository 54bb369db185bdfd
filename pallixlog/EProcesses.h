// The processes list of a crash report: a snapshot of the processes
// running when the exception happened (id, image file, its description and
// version, memory, priority class, thread count), how it is filled from
// the platform, and its text table. The report builder prints one per
// report; the virtual-machine detection looks in one for guest tools.
#pragma once

#include "pallixlog/EClasses.h"
#include "rtl/Lists.h"
#include "rtl/RtlTypes.h"

#include <memory>
#include <vector>

struct TPallixProcessInfo {
    Cardinal ProcessID = 0;
    String Name;        // full image path; the snapshot's executable name when none could be read
    String Description; // FileDescription of the image file
    String Version;     // file version of the image file
    Cardinal Memory = 0;   // working set in bytes; 0 when not read
    Cardinal Priority = 0; // priority class
    Cardinal Threads = 0;  // 0 when the process was not in the snapshot
};

// A snapshot base priority as a priority class: 0 gives 0; below 6 idle;
// below 8 below normal; below 10 normal; below 13 above normal; above 23
// real-time; 13..23 high.
Cardinal PriorityFromBasePriority(Integer base);

class TPallixProcessesList;

// The captions of the processes table; descendants lay it out.
class TProcessesFormatter : public TBaseFormatter {
public:
    String ClassName() const override { return u"TProcessesFormatter"; }
    // nil: the default texts; an options object: its customised, expanded
    // texts; another processes formatter: its captions.
    void Assign(const TPersistent* source) override;
    virtual TProcessesFormatter* CreateSame() const = 0;

    TPallixProcessesList* GetProcessesList() const { return FProcessesList; }
    void SetProcessesList(TPallixProcessesList* list)
    {
        FProcessesList = list;
        Changed();
    }
    const String& GetCaptionHeader() const { return FCaptionHeader; }
    void SetCaptionHeader(const String& value)
    {
        FCaptionHeader = value;
        Changed();
    }

protected:
    TPallixProcessesList* FProcessesList = nullptr;
    String FCaptionHeader, FCaptionID, FCaptionName, FCaptionDescription, FCaptionVersion, FCaptionMemory,
        FCaptionPriority, FCaptionThreads, FCaptionPath;
};

class TPallixProcessesFormatter : public TProcessesFormatter {
public:
    // Takes the main module's options and an empty header caption.
    TPallixProcessesFormatter();
    String ClassName() const override { return u"TPallixProcessesFormatter"; }
    TProcessesFormatter* CreateSame() const override;
    void Calculate() override;
    String GetItemText(Integer index) override;
    // Not supported: fails with "Not implemented".
    void SetText(const String& text) override;
    void SetAsStrings(const TStrings* lines);
    TStrings* GetAsStrings() override;
    Integer GetLineLen() const { return FLineLen; }

private:
    std::vector<String> Cells(Integer index) const;

    Integer FMaxID = 0, FMaxName = 0, FMaxDescription = 0, FMaxVersion = 0, FMaxMemory = 0, FMaxPriority = 0,
            FMaxThreads = 0, FMaxPath = 0, FLineLen = 0;
};

class TPallixProcessesList : public TInterfacedPersistent {
public:
    TPallixProcessesList();
    ~TPallixProcessesList() override;
    String ClassName() const override { return u"TPallixProcessesList"; }

    virtual void Changed();
    // Appends a copy; answers its index.
    Integer Add(const TPallixProcessInfo& item);
    void Insert(Integer index, const TPallixProcessInfo& item);
    void Delete(Integer index);
    void Clear();
    Integer GetCount() const { return static_cast<Integer>(FProcesses.size()); }
    TPallixProcessInfo& GetItem(Integer index) { return *FProcesses.at(static_cast<std::size_t>(index)); }
    String GetItemText(Integer index);
    String ToString();
    // Ascending by ProcessID.
    void Sort();
    // Clears the list and takes a new snapshot of the running processes.
    void Refresh();

    TProcessesFormatter* GetFormatter();
    void SetFormatter(const TProcessesFormatter* value);

    // An options object: captions only; another processes list: a deep
    // copy; anything else is refused.
    void Assign(const TPersistent* source) override;

protected:
    void BeforeDestruction() override;

    std::vector<std::unique_ptr<TPallixProcessInfo>> FProcesses;
    TProcessesFormatter* FFormatter = nullptr;
};

// The text table of a list (a new, empty one for nil); a non-empty
// caption is the header for this call only.
String ProcessesListToText(TPallixProcessesList* list, const String& caption = String());
