/* The XML document model's flat C interface, exported by libQ7Pinpad_MPHVX.
 * Handles are opaque. A document owns its tree; elements and attributes made
 * by the caller belong to the caller until inserted (free them with
 * Node_FreeNode / Prop_FreeProperty if they never are). */
#pragma once

#include "Export.h"

#include <stdint.h>

extern "C" {

ZEL_EXPORT void* Doc_LoadXML(const char* path);
ZEL_EXPORT void* Doc_SetXMLData(const char* data, uint32_t length);
ZEL_EXPORT void* Doc_FindRootNode(void* doc);
/* 1 when the whole text was written. */
ZEL_EXPORT int Doc_SaveXML(void* doc, const char* path);
ZEL_EXPORT void Doc_CloseHandle(void** doc);

ZEL_EXPORT void* Node_CreateNode(const char* name, uint32_t nameLength, const char* value, uint32_t valueLength);
ZEL_EXPORT void Node_FreeNode(void** node);
ZEL_EXPORT void Node_SetNodeName(void* node, const char* name, uint32_t length);
ZEL_EXPORT void Node_SetNodeValue(void* node, const char* value, uint32_t length);
/* 1 when the text was parsed as an element into this node. */
ZEL_EXPORT int Node_SetNodeData(void* node, const char* text, uint32_t length);
/* Writes the element as text into out (capacity bytes, terminated). Returns
 * its length, or -1 (and an empty text) when it does not fit. */
ZEL_EXPORT int Node_GetNodeData(void* node, const char* indent, uint32_t capacity, char* out);
ZEL_EXPORT const char* Node_GetName(void* node);
ZEL_EXPORT const char* Node_GetValue(void* node);
ZEL_EXPORT void* Node_GetFirstChild(void* node);
ZEL_EXPORT void* Node_GetNextNode(void* node);
ZEL_EXPORT void Node_SetNextNode(void* node, void* next);
ZEL_EXPORT void* Node_FindChildNode(void* node, const char* name);
ZEL_EXPORT void* Node_FindProperty(void* node, const char* name);
ZEL_EXPORT void Node_InsertChild(void* node, void* child);
ZEL_EXPORT void Node_RemoveChild(void* node, void* child);
ZEL_EXPORT void Node_RemoveAllChild(void* node);
ZEL_EXPORT void Node_InsertProperty(void* node, void* property);

ZEL_EXPORT void* Prop_CreateProperty(const char* name, uint32_t nameLength, const char* value, uint32_t valueLength);
ZEL_EXPORT void Prop_FreeProperty(void** property);
ZEL_EXPORT void Prop_SetName(void* property, const char* name, uint32_t length);
ZEL_EXPORT void Prop_SetValue(void* property, const char* value, uint32_t length);
ZEL_EXPORT int Prop_SetPropData(void* property, const char* text, uint32_t length);
ZEL_EXPORT const char* Prop_GetName(void* property);
ZEL_EXPORT const char* Prop_GetValue(void* property);
ZEL_EXPORT void* Prop_GetNextProperty(void* property);
ZEL_EXPORT void Prop_SetNextProperty(void* property, void* next);
/* Writes name="value" into out, which has room for 100 bytes; returns 1, or
 * 0 (and an empty text) when it would need more. */
ZEL_EXPORT int Prop_GetProperData(void* property, char* out);

} /* extern "C" */
