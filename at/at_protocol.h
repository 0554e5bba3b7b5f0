/*
 * Kelvrano AT protocol engine.
 *
 * One link's protocol state lives in a caller-owned at_context. The engine builds request frames,
 * hands them to a transport write callback, parses received bytes into reply frames, waits for
 * replies with time-outs and offers one operation per writer command. It allocates nothing,
 * takes no lock and never throws; this header compiles as C11 and as C++.
 *
 * Result convention: every operation returns a boolean and leaves the reason for a false result
 * in at_last_error(). A missing context, record or result place makes an operation return false
 * before anything is sent, without touching the last error.
 *
 * Threads: at_input() runs on the thread that receives bytes; everything else runs on the
 * caller's thread, one transaction at a time per context.
 */
#ifndef AT_PROTOCOL_H
#define AT_PROTOCOL_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the AT engine maps wire records onto memory and needs a little-endian host"
#endif

#ifdef __cplusplus
#define AT_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#define AT_NODISCARD [[nodiscard]]
extern "C" {
#else
#define AT_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#define AT_NODISCARD
#endif

/* Frame format */

#define AT_MAGIC "KVAT"
#define AT_FRAME_MAX 1064u
#define AT_PAYLOAD_MAX 1044u
#define AT_CIPHER_BLOCK 16u
#define AT_DIR_RX 0
#define AT_DIR_TX 1

#define AT_DEFAULT_TIMEOUT_MS 5000u
/* Largest data field of one memory read, memory write, project chunk or broadcast. */
#define AT_DATA_MAX 256u
#define AT_BROADCAST_MIN_TIMEOUT_MS 100

/* Command codes; the request payload size of each is given by at_payload_size(). */
enum {
    AT_CMD_GET_WRITER_INFO = 1,
    AT_CMD_GET_WRITER_CONFIG = 3,
    AT_CMD_SET_WRITER_CONFIG = 5,
    AT_CMD_SET_BAUDRATE = 6,
    AT_CMD_TARGET_INIT = 100,
    AT_CMD_TARGET_STATUS = 101,
    AT_CMD_GET_TARGET_ID = 102,
    AT_CMD_READ_TARGET_MEMORY = 104,
    AT_CMD_TARGET_106 = 106,
    AT_CMD_ERASE_TARGET_SECTOR = 107,
    AT_CMD_TARGET_108 = 108,
    AT_CMD_WRITE_TARGET_MEMORY = 109,
    AT_CMD_READ_OPTION_BYTE = 110,
    AT_CMD_WRITE_VENDOR_OPTION_BYTE = 112,
    AT_CMD_WRITE_USER_OPTION_BYTE = 113,
    AT_CMD_GET_PROJECT_INFO = 200,
    AT_CMD_LOAD_PROJECT = 202,
    AT_CMD_LOAD_PROJECT_DATA = 203,
    AT_CMD_PROJECT_204 = 204,
    AT_CMD_START_OFFLINE = 205,
    AT_CMD_QUERY_OFFLINE = 206,
    AT_CMD_WRITER_300 = 300,
    AT_CMD_RUN_FACTORY_FIRMWARE = 301,
    AT_CMD_BROADCAST = 400
};

/* Reply codes: the code field of a frame sent by the writer. */
#define AT_RSP_ACK 0x7FFFFF9Bu  /* the request was carried out */
#define AT_RSP_NACK 0x7FFFFF9Cu /* refusal: first payload word is the writer's error code */
#define AT_RSP_BUSY 0x7FFFFF9Du /* in progress: payload holds total and done counters */
#define AT_RSP_WRITER_INFO 2u
#define AT_RSP_WRITER_CONFIG 4u
#define AT_RSP_TARGET_ID 103u
#define AT_RSP_TARGET_MEMORY 105u
#define AT_RSP_OPTION_BYTE 111u
#define AT_RSP_PROJECT_INFO 201u
#define AT_RSP_BROADCAST 400u

/* Error codes left in last_error; any other value is the writer's own refusal code. */
#define AT_ERR_NONE 0u
#define AT_ERR_TIMEOUT 13u
#define AT_ERR_EMPTY_DATA 37u
#define AT_ERR_WRITE_FAILED 38u
#define AT_ERR_BAD_FRAME 39u
#define AT_ERR_NO_WRITER 44u
#define AT_ERR_NAME_TOO_LONG 46u
/* The request would not fit in at_frame (or a chunk in its data field); nothing was sent. */
#define AT_ERR_REQUEST_TOO_LARGE 47u
/* The request went out, then the wait hook reported the link gone before a reply came. */
#define AT_ERR_LINK_LOST 48u

/* Receive events, the values of at_context.event. */
enum { AT_EVENT_NONE = 0, AT_EVENT_FRAME = 1, AT_EVENT_ERROR = 2 };

/* States of at_offline_status.state. */
enum { AT_OFFLINE_DONE = 0, AT_OFFLINE_RUNNING = 1, AT_OFFLINE_FAILED = 2 };

/*
 * One frame in memory. Its first length - 4 bytes are the frame exactly as on the link; on the
 * link the CRC follows the body directly, so a request's CRC is also written right behind it.
 */
typedef struct at_frame {
    uint8_t magic[4];
    uint32_t length;
    uint32_t code;
    uint32_t payload_length;
    uint8_t payload[AT_PAYLOAD_MAX];
    uint32_t crc;
} at_frame;

/*
 * Records carried in payloads: packed, little-endian, copied byte for byte. Several multi-byte
 * fields sit at odd offsets, so never take their address.
 */
#pragma pack(push, 1)

typedef struct at_writer_info {
    char type[8]; /* texts end at their first zero byte or at the field's end */
    char sn[32];
    char hardware_version[8];
    char bootloader_version[8];
    char interface_version[8];
} at_writer_info;

typedef struct at_writer_config {
    char vendor[16];
    char series[16];
    char model[16];
    uint8_t erase;
    uint8_t vext;
    uint8_t clock;
    uint8_t buzzer;
    uint8_t option_byte_type;
    uint8_t limit_enable;
    int32_t limit_number;
    uint8_t auto_flag;
    uint16_t in_debounce;
    uint16_t out_debounce;
    uint8_t disable_power_after_programming;
    uint8_t run_target_after_programming;
    uint16_t power_on_debounce;
    uint16_t power_off_debounce;
    uint8_t reset_pin_ctrl;
} at_writer_config;

typedef struct at_target_id {
    uint8_t id_length; /* may exceed 16 as received: readers bound it by sizeof id */
    uint8_t id[16];
} at_target_id;

/*
 * Reply 105, seen in place inside rx_frame.payload. data is declared up to the end of the
 * payload area; only the bytes the reply frame carried are meaningful, whatever size claims.
 */
typedef struct at_memory_block {
    uint32_t address;
    uint32_t size;
    uint8_t data[AT_PAYLOAD_MAX - 8];
} at_memory_block;

/* Reply 111, seen in place inside rx_frame.payload; the same caution as at_memory_block. */
typedef struct at_option_byte {
    uint32_t length;
    uint8_t data[AT_PAYLOAD_MAX - 4];
} at_option_byte;

/* Reply 201, seen in place inside rx_frame.payload. */
typedef struct at_project_info {
    uint8_t enabled;
    uint32_t size;
    uint32_t crc32;
} at_project_info;

typedef struct at_broadcast_msg {
    uint8_t byte_param;
    uint32_t word_param;
    uint32_t length;
    uint8_t data[AT_DATA_MAX];
} at_broadcast_msg;

#pragma pack(pop)

typedef struct at_progress {
    uint32_t total;
    uint32_t done;
} at_progress;

typedef struct at_offline_status {
    uint32_t state;       /* AT_OFFLINE_DONE, AT_OFFLINE_RUNNING or AT_OFFLINE_FAILED */
    at_progress progress; /* written only together with AT_OFFLINE_RUNNING */
} at_offline_status;

AT_STATIC_ASSERT(sizeof(at_frame) == AT_FRAME_MAX, "at_frame must be 1064 bytes");
AT_STATIC_ASSERT(sizeof(at_writer_info) == 64, "at_writer_info must be 64 bytes");
AT_STATIC_ASSERT(sizeof(at_writer_config) == 70, "at_writer_config must be 70 bytes");
AT_STATIC_ASSERT(sizeof(at_target_id) == 17, "at_target_id must be 17 bytes");
AT_STATIC_ASSERT(sizeof(at_memory_block) == AT_PAYLOAD_MAX, "at_memory_block spans the payload");
AT_STATIC_ASSERT(sizeof(at_option_byte) == AT_PAYLOAD_MAX, "at_option_byte spans the payload");
AT_STATIC_ASSERT(sizeof(at_project_info) == 9, "at_project_info must be 9 bytes");
AT_STATIC_ASSERT(sizeof(at_broadcast_msg) == 265, "at_broadcast_msg must be 265 bytes");

typedef struct at_context at_context;

/*
 * Transport write callback, called on the transaction's thread. It must send the first
 * frame->length bytes of frame to the writer; timeout is the transaction's time-out in
 * milliseconds, which the transport may ignore. Returns true when the bytes were sent.
 */
typedef bool (*at_write_fn)(const at_frame *frame, uint32_t timeout);

/*
 * Event callback, called on the thread that called at_input() right after the event word was
 * set. It must return promptly and must not start a transaction on the same context.
 */
typedef void (*at_event_fn)(at_context *ctx, int32_t event);

/* Progress callback of the project download; the record is valid only during the call. */
typedef void (*at_progress_fn)(const at_progress *progress);

/*
 * Optional wait hook, called on the transaction's thread in place of the 1 ms poll: returns once
 * ctx's event word equals event, or after at most max_ms milliseconds, whichever comes first;
 * an early return is allowed (the engine checks the event word and the clock again). The transport
 * wakes it from the context's event callback (which runs on the receiving thread right after the
 * event word was stored), and when the link fails. Returns true while the link can still carry a
 * reply; false once it is gone: the engine stops waiting (a frame already taken still counts) and
 * the transaction fails with AT_ERR_LINK_LOST.
 */
typedef bool (*at_wait_fn)(at_context *ctx, int32_t event, uint32_t max_ms);

/* Options (at_context.options), all off after at_init(). */
/* After a rejected frame, look for the next magic among the held bytes instead of dropping all. */
#define AT_OPT_RESYNC 0x1u
/*
 * Only a frame whose code can answer the request in flight (see at_reply_fits()) is taken as its
 * reply; any other frame is dropped and the wait goes on. A batch that fills the receive buffer
 * is parsed as it fills, so a reply at its start is taken instead of being overwritten.
 */
#define AT_OPT_MATCH_REPLIES 0x2u

/*
 * One link's state. rx_count and event are shared with the receiving thread and are only
 * accessed atomically by the engine; they are plain fields so that at_init may clear it all.
 */
struct at_context {
    uint32_t rx_count;
    uint8_t rx_buffer[AT_FRAME_MAX];
    uint8_t encrypt;
    at_write_fn write_fn;
    at_event_fn event_fn;
    int32_t event;
    uint32_t last_error;
    at_frame rx_frame;  /* the last valid received frame */
    at_frame tx_frame;  /* the request frame */
    at_wait_fn wait_fn; /* NULL: poll every millisecond */
    void *user;         /* the transport's own; the engine never touches it */
    uint32_t options;   /* AT_OPT_ flags */
    /* 0: each operation waits for its reply as long as it says; else at most this many ms. */
    uint32_t timeout_cap;
    /*
     * The engine's own hand-off between a transaction's reset and the receiving thread; callers
     * leave these alone. The reset bumps rx_epoch; a receive that began before it drops its bytes.
     */
    uint32_t rx_epoch;       /* bumped by every reset before a request (atomic) */
    uint32_t rx_frame_epoch; /* rx_epoch as the frame in rx_frame was received (atomic) */
    uint32_t rx_held_epoch;  /* receiving thread only: the epoch the held bytes belong to */
    uint32_t rx_accepted; /* receiving thread only: nonzero while the held frame is in rx_frame */
    uint32_t rx_request;  /* the request in flight, for AT_OPT_MATCH_REPLIES (atomic) */
    uint32_t rx_resync;   /* nonzero while the request in flight is at_resync()'s (atomic) */
    uint32_t refused;     /* nonzero while the last error is a refusal's code (atomic) */
};

/* CRC-32 of IEEE 802.3 (reflected, check value 0xCBF43926); len <= 0 gives 0. */
uint32_t at_crc32(const void *data, int32_t len);
/* The low bits bits of value in reverse order; bits is at most 32. */
uint32_t at_bit_reverse(uint32_t value, uint32_t bits);
/* value rounded up to a multiple of unit; value itself for a unit of 0. */
uint32_t at_align_up(uint32_t value, uint32_t unit);
/* The earlier name, kept for existing callers. */
static inline uint32_t align_up(uint32_t value, uint32_t unit) {
    return at_align_up(value, unit);
}

/* Request payload size of code; for 109 and 400 it reads the data length from frame. */
uint32_t at_payload_size(const at_frame *frame, uint32_t code);
/* at_payload_size() + 8: code, payload length and payload, without rounding. */
uint32_t at_body_size(const at_frame *frame, uint32_t code);
/* Cipher hook over a frame body; leaves the bytes unchanged and returns true. */
bool at_cipher(uint8_t *buffer, int32_t length, int32_t direction);
/*
 * Completes ctx->tx_frame for code: code, payload length, total length, CRC and trailer.
 * Returns false, touching nothing, when the frame would not fit in at_frame.
 */
AT_NODISCARD bool at_build_request(at_context *ctx, uint32_t code);

/* Clears the whole context and stores its settings; false for a null context or write_fn. */
AT_NODISCARD bool at_init(at_context *ctx, uint8_t encrypt, at_write_fn write_fn,
                          at_event_fn event_fn);
/* Hands received bytes to the parser; true only if this call's parse accepted a frame. */
bool at_input(at_context *ctx, const void *data, uint32_t count);
/* The last error; 0 for a null context. */
uint32_t at_last_error(const at_context *ctx);
/* The last received frame; null for a null context. */
const at_frame *at_last_frame(const at_context *ctx);
/* The context whose tx_frame this is: lets one write callback serve several links. */
at_context *at_tx_owner(const at_frame *tx_frame);

/*
 * Whether a frame with code reply can answer request: a refusal, the command's own reply (an
 * acknowledgement, or its record), and for the offline query a busy reply. True for every reply
 * to a code the engine does not know.
 */
bool at_reply_fits(uint32_t request, uint32_t reply);

/*
 * One request and its reply. True when a reply frame arrived in time and was not a refusal;
 * the caller then reads rx_frame. at_command() is true only for an acknowledgement.
 */
AT_NODISCARD bool at_transact(at_context *ctx, uint32_t code, uint32_t timeout);
AT_NODISCARD bool at_command(at_context *ctx, uint32_t code, uint32_t timeout);

/* Port layer: the engine's only contact with the platform. */
uint32_t at_port_crc32(const void *data, int32_t len);
void at_port_sleep(uint32_t ms);
/* Steady real time in milliseconds; only differences of two readings mean anything. */
uint32_t at_port_clock(void);

/* Writer and configuration operations (5000 ms each). */
AT_NODISCARD bool at_get_writer_info(at_context *ctx, at_writer_info *info);
/*
 * Brings request and reply back in step after a lost or stray reply: asks for the writer
 * information and drops every frame but that reply, whatever the options, waiting timeout ms.
 * True once it came; a writer answers in order, so every earlier reply has arrived by then.
 */
AT_NODISCARD bool at_resync(at_context *ctx, uint32_t timeout);
AT_NODISCARD bool at_get_writer_config(at_context *ctx, at_writer_config *config);
AT_NODISCARD bool at_set_writer_config(at_context *ctx, const at_writer_config *config);
/* Changes the writer's side only; bringing the host port to the new rate is the caller's. */
AT_NODISCARD bool at_set_baudrate(at_context *ctx, uint32_t baudrate);

/* Target and memory operations. */
AT_NODISCARD bool at_target_init(at_context *ctx);
/* True once the writer acknowledges that the target is connected. */
AT_NODISCARD bool at_target_status(at_context *ctx);
AT_NODISCARD bool at_get_target_id(at_context *ctx, at_target_id *id);
/*
 * Reads at most AT_DATA_MAX bytes. On success *block points into rx_frame.payload and shows the
 * data only until the next frame arrives; on failure after the argument checks it is null.
 */
AT_NODISCARD bool at_read_target_memory(at_context *ctx, uint32_t address, uint32_t size,
                                        const at_memory_block **block);
AT_NODISCARD bool at_target_106(at_context *ctx, uint32_t timeout);
/* Erases every sector that the range touches. */
AT_NODISCARD bool at_erase_target_sector(at_context *ctx, uint32_t address, uint32_t size,
                                         uint32_t timeout);
AT_NODISCARD bool at_target_108(at_context *ctx, uint32_t value);
/* Writes at most AT_DATA_MAX bytes; the rest is not sent, so callers split larger blocks. */
AT_NODISCARD bool at_write_target_memory(at_context *ctx, uint32_t address, const void *data,
                                         uint32_t length);
/* As at_read_target_memory(), for the option bytes. */
AT_NODISCARD bool at_read_option_byte(at_context *ctx, const at_option_byte **option_byte);
AT_NODISCARD bool at_write_vendor_option_byte(at_context *ctx, uint32_t timeout);
AT_NODISCARD bool at_write_user_option_byte(at_context *ctx, uint32_t timeout);
AT_NODISCARD bool at_writer_300(at_context *ctx, uint32_t timeout);
AT_NODISCARD bool at_run_factory_firmware(at_context *ctx, uint32_t timeout);

/* Project, offline programming and broadcast operations. */
/*
 * Announces a project of size bytes whose CRC-32 is crc32, under a name of at most 16 characters
 * (AT_ERR_NAME_TOO_LONG otherwise, nothing sent); the chunks follow through at_load_project_data().
 */
AT_NODISCARD bool at_announce_project(at_context *ctx, const char *name, uint32_t size,
                                      uint32_t crc32);
/*
 * Announces the project (name of at most 16 characters, size, CRC-32), then sends the image in
 * ascending chunks of AT_DATA_MAX bytes, each acknowledged before the next, calling progress (may
 * be null) after each. The first failure ends the download.
 */
AT_NODISCARD bool at_load_project(at_context *ctx, const char *name, const void *image,
                                  uint32_t size, at_progress_fn progress);
/* One chunk of at most AT_DATA_MAX bytes; a longer one is refused with AT_ERR_REQUEST_TOO_LARGE. */
AT_NODISCARD bool at_load_project_data(at_context *ctx, const void *data, uint32_t length,
                                       uint32_t offset);
/* As at_read_target_memory(), for the project information. */
AT_NODISCARD bool at_get_project_info(at_context *ctx, const at_project_info **info);
AT_NODISCARD bool at_project_204(at_context *ctx);
AT_NODISCARD bool at_start_offline(at_context *ctx);
/*
 * True when the writer answered: state DONE on an acknowledgement (or any other reply), RUNNING
 * with the counters on a busy reply, FAILED on a refusal (its code is then the last error).
 */
AT_NODISCARD bool at_query_offline(at_context *ctx, at_offline_status *status);
/*
 * Broadcasts at most AT_DATA_MAX bytes. With wait, waits max(timeout, 100) ms for a reply 400 and
 * copies it into answer (may be null); without wait, waits 100 ms and counts silence or a
 * refusal as delivered. Any other reply gives false.
 */
AT_NODISCARD bool at_broadcast_ex(at_context *ctx, const void *data, uint32_t length,
                                  uint32_t word_param, uint8_t byte_param, bool wait,
                                  at_broadcast_msg *answer, int32_t timeout);
AT_NODISCARD bool at_broadcast(at_context *ctx, const void *data, uint32_t length,
                               uint32_t word_param);

#ifdef __cplusplus
}
#endif

#endif /* AT_PROTOCOL_H */
