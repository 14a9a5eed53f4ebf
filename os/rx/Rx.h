// os/rx: the reactive streams of the screens: observables and their
// operators, subjects, relays, variables, dispose bags, drivers and the
// control stream wrappers. Include this one header.
#pragma once

#include "os/rx/BehaviorSubject.h"
#include "os/rx/ControlEvent.h"
#include "os/rx/ControlProperty.h"
#include "os/rx/Disposable.h"
#include "os/rx/DisposeBag.h"
#include "os/rx/Driver.h"
#include "os/rx/Observable.h"
#include "os/rx/Observer.h"
#include "os/rx/PublishSubject.h"
#include "os/rx/Relay.h"
#include "os/rx/Variable.h"
