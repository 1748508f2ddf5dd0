/* The message exports called from C through the public header: the header
 * must compile as C, and the calls must link against libzepsdk.so. */
#include <zepsdk.h>

#include <stddef.h>
#include <stdint.h>

/* The C++ test declares this function again as extern "C", so its name, return type and empty
   parameter list must stay the same in both places. */
int ZepMessageExportsFromC(void);

/* The result is the number of the first step that failed, or 0 when all eleven passed, so the
   caller's failure text points at the step. */
int ZepMessageExportsFromC(void) {
  static const char body[] = "Subject: from C\r\n\r\nbody\r\n";
  const uint8_t v4[4] = {192, 0, 2, 1};
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  uint64_t message = 0;
  enum ZepResultCode code;

  /* sizeof body counts the closing NUL of the literal, so one is taken off to pass just the text. */
  if (ZEP_PrepareMessage(&message, body, sizeof body - 1) != ZEP_S_OK || message == 0) return 1;
  if (ZEP_MessageSetIp4Address(message, v4) != ZEP_S_OK) return 2;
  if (ZEP_MessageSetIp6Address(message, v6) != ZEP_S_OK) return 3;
  if (ZEP_MessageSetClientName(message, "client.example") != ZEP_S_OK) return 4;
  if (ZEP_MessageSetHeloName(message, "helo.example") != ZEP_S_OK) return 5;
  if (ZEP_MessageSetMailFrom(message, "<from@example.com>") != ZEP_S_OK) return 6;
  if (ZEP_MessageAddRecipient(message, "<to@example.com>") != ZEP_S_OK) return 7;
  if (ZEP_MessageAddRecipient(message, NULL) != ZEP_E_BAD_PARAMETER) return 8;
  if (ZEP_DestroyMessage(message) != ZEP_S_OK) return 9;
  /* The handle is no longer live, so its old value must be refused, not destroyed a second time. */
  code = (enum ZepResultCode)ZEP_DestroyMessage(message);
  if (code != ZEP_E_BAD_PARAMETER) return 10;
  if (ZEP_PrepareFile(&message, NULL, NULL) != ZEP_E_BAD_PARAMETER) return 11;
  return 0;
}
