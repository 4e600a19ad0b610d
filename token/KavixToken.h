/* The token core's exported C interface (libQ7Token_MPHVX).
 *
 * Every function takes the slot id first where a token is concerned and
 * returns 0 or a system error code (see KavixErrors.h). Failures deep in a
 * command sequence leave these functions as Kavix::CVYRException or
 * ZEL::CZelException; callers catch them and use the code they carry. */
#pragma once

#include "DeviceConfig.h"
#include "DeviceEvents.h"
#include "KavixErrors.h"
#include "Export.h"

#include <stdint.h>

extern "C" {

/* Context and slots. */
ZEL_EXPORT int64_t KavixT_ContextInit(uint32_t* contextValue);
ZEL_EXPORT int64_t KavixT_ContextFinal(void* reserved);
/* count: in, the room of slotList (1 to 128; anything else counts as 10);
 * out, the number of ids written. A null slotList only counts. */
ZEL_EXPORT int64_t KavixT_GetSlotList(int tokenPresent, uint32_t* slotList, uint32_t* count);
ZEL_EXPORT int64_t KavixT_OpenDevice(void);
ZEL_EXPORT int64_t KavixT_AddCertToSystem(void);

/* Device configuration and information. */
ZEL_EXPORT int64_t KavixT_GetDeviceInfo(uint32_t slot, uint32_t infoType, _S_DEV_CONFIG* record);
/* length: in, the room of the buffer; out, the bytes written or needed. */
ZEL_EXPORT int64_t KavixT_GetDevName(uint32_t slot, unsigned char* name, uint32_t* length);
ZEL_EXPORT int64_t KavixT_GetKeyType(uint32_t slot, unsigned char* buffer, uint32_t* length);
ZEL_EXPORT int64_t KavixT_ManTokenParam(uint32_t slot, uint32_t code, void* data);

/* PIN and login. userType 1 is the SO, any other value the user. With a null
 * PIN and length 0, KavixT_Login uses the PIN kept by the device service. */
ZEL_EXPORT int64_t KavixT_Login(uint32_t slot, uint32_t userType, const unsigned char* pin, uint32_t length);
ZEL_EXPORT int64_t KavixT_LoginEx(uint32_t slot);
ZEL_EXPORT int64_t KavixT_Logout(uint32_t slot, uint32_t userType);

/* Device events. */
ZEL_EXPORT int64_t KavixT_WaitForEvent(uint32_t flags, uint32_t value, _KAVIX_EVENT_INFO* event,
                                       uint32_t* eventOffset);
ZEL_EXPORT int64_t KavixT_AppendEventInfo(uint32_t value, const _KAVIX_EVENT_INFO* event);
ZEL_EXPORT int64_t KavixT_CancelWaitForDevEvent(void);

/* Data objects of the token's object store. Object numbers are 1 to 46; a
 * type (or type filter) of 0 means 2; type bit 0 marks a private object.
 * In-out lengths: in, the room of the buffer; out, the bytes written or
 * needed. A buffer that is too small gets nothing and 0xE0110004. */
ZEL_EXPORT int64_t KavixT_GetObjectList(uint32_t slot, uint32_t typeFilter, uint32_t* numbers, uint32_t* count);
ZEL_EXPORT int64_t KavixT_CreateObject(uint32_t slot, uint32_t type, uint32_t* number, const unsigned char* data,
                                       uint32_t length, uint32_t reserved);
/* Object number 187245 reads the raw 228-byte object directory. */
ZEL_EXPORT int64_t KavixT_ReadObject(uint32_t slot, uint32_t typeFilter, uint32_t number, unsigned char* data,
                                     uint32_t* length);
/* Records in entry order: number (16 bits), type (16 bits), length (32 bits),
 * then the bytes, in host byte order. A filter with bit 0 logs the user in
 * silently first, unless the slot carries the bit 0x100000. */
ZEL_EXPORT int64_t KavixT_ReadObjectEx(uint32_t slot, uint32_t typeFilter, unsigned char* records,
                                       uint32_t* totalLength);
/* type 0 keeps the object's type. */
ZEL_EXPORT int64_t KavixT_UpdateObject(uint32_t slot, uint32_t type, uint32_t number, const unsigned char* data,
                                       uint32_t length);
/* number 0 deletes no object. flags bit 0x10000 with a non-zero keyMask also
 * deletes key pairs, which this build refuses with 0xE0110003. */
ZEL_EXPORT int64_t KavixT_DeleteObject(uint32_t slot, uint32_t flags, uint32_t number, uint32_t keyMask);

/* The function table: a version word and 48 entries in a fixed order. Entries
 * of functions this build does not provide yet are null. */
typedef struct _KAVIX_FUNCTION_LIST KAVIX_FUNCTION_LIST;
ZEL_EXPORT int64_t KavixT_GetFunctionList(const KAVIX_FUNCTION_LIST** list);

} /* extern "C" */
