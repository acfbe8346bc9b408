// The ATK side of the tree: one GObject type per set of interfaces, each instance
// answering from its node, and the signals that tell the bridge of a change.
#pragma once

#include <atk/atk.h>

#include "framework/fltk/accessible_node.h"

namespace vcl::fltk::a11y {

// Makes the node's object under its parent's; the bridge reads it at once.
void MakeObject(Node& n);
// Lets go of the node's object: the bus may hold on to it a while longer, and it reads as
// gone. A press still on its way is dropped.
void DropObject(Node& n);

void Emit(Node* n, const char* signal);
void NotifyState(Node* n, AtkStateType state, bool on);
void ChildrenChanged(Node* parent, Node* child, bool added, int index);

}  // namespace vcl::fltk::a11y
