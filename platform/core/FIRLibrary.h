// FIRLibrary: what a client component's class answers so that the platform
// core can build its components and let it configure itself.
//
// A library is a class registered with os::runtime that declares the protocol
// "FIRLibrary" and answers the class operation "componentsToRegister" with the
// signature FIRLibraryComponentsToRegister. It may also answer
// "configureWithApp:" (FIRLibraryConfigureWithApp), called once per configured
// application after "DUVEdoReadyToConfigureSDKNotification" was posted.
// Components register with DUVEdo::registerInternalLibrary(class, name,
// version) from their load hook (os::runtime::addLoadHook), so everything is
// in place before the app configures.
#pragma once

#include <memory>
#include <vector>

class DUVEdo;
class FIRComponent;

inline constexpr const char* kFIRLibraryProtocol = "FIRLibrary";
inline constexpr const char* kFIRLibraryComponentsToRegisterSelector = "componentsToRegister";
inline constexpr const char* kFIRLibraryConfigureWithAppSelector = "configureWithApp:";

using FIRLibraryComponentsToRegister = std::vector<std::shared_ptr<FIRComponent>>();
using FIRLibraryConfigureWithApp = void(std::shared_ptr<DUVEdo>);
