// The model's objects as COM automation objects: one object per reference
// handed out, each implementing its dual interface over the type library
// (IDispatch by ITypeInfo::Invoke over the vtable). A failing operation
// answers DISP_E_EXCEPTION with the code and the model's description.
#pragma once

// Before windows.h, whose GetObject macro would rename the host's operation.
#include "host/Tavrel_TLB.h"

#include <windows.h>
#include <oaidl.h>

#include <memory>
#include <string>

namespace comhost {

// Loads the type library from this program's resources and registers it
// for the user, so that the interfaces marshal across processes.
void RegisterTypeLibrary();
// The class of the running application object, from host/Operations.h.
const CLSID& HostClassId();
// A new COM object over the model's application; one reference, the caller's.
IUnknown* NewApplication(std::shared_ptr<tavrel::ITavrelApplication> app);
// Live COM objects, for the control protocol's leak check.
long LiveObjects();

}  // namespace comhost
