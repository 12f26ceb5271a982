/*
 * kq7: host library for the kq7 I/O controller board on a serial line.
 *
 * One serial port per process, kept inside the library: open it with kq7openport, then call the
 * command functions, and close it with kq7closeport. Every function takes and returns int.
 *
 * Output commands return the result of their last byte's write: 1 when it went out, -1 on failure
 * (errno says why). Queries return the controller's reply, a byte (0..255) or a word (0..65535,
 * high byte first), or -1 when the reply could not be read: the read failed or the line hung up.
 * A reply that never comes blocks the caller: the line has no timeout, by design.
 *
 * Operands are not validated. Keep pins and channels in 0..7, 8-bit values in 0..255, arguments
 * and addresses in 0..65535 and kq7freq's value in 0..32767; anything else is sent as the
 * arithmetic gives it (kq7high(8) sends 0x21, another command's code).
 *
 * In the byte notes below, "arg(x)" is the argument-register load that precedes some commands:
 * 06+(x&1), 80+((x&FF)>>1) for x <= 255, else 08+2*(bit 8 of x)+(x&1), 80+(x>>9), 80+((x&FF)>>1).
 */
#ifndef KQ7_H
#define KQ7_H

#ifdef __cplusplus
extern "C" {
#endif

/* Serial link */

/* Opens and configures the port (57600 8N1, RTS/CTS, raw, reads block for one byte) and drops
 * input already waiting. 0 on success; -1 with errno set when the open fails or the path is not a
 * terminal (ENOTTY), in which case nothing is written to it. A second call replaces the first. */
int kq7openport(const char *path);
/* Puts back the settings the port had before kq7openport and closes it: the result of close. */
int kq7closeport(void);
/* Sends value & 0xFF as one byte: 1, or -1 with errno set. */
int kq7write(int value);
/* Waits for one byte: 0..255, or -1 when the read fails or the line hung up. */
int kq7read(void);
/* After 100 us, samples CTS: 1 when asserted, 0 when not, -1 with errno set when the modem lines
 * cannot be read (a pseudo-terminal has none: ENOTTY). */
int kq7ready(void);

/* Output commands: no reply */

int kq7reset(void);                  /* 00 */
int kq7settris(int value);           /* 02+(value&1), 80+(value>>1) */
int kq7setpins(int value);           /* 04+(value&1), 80+(value>>1) */
int kq7setLED(int on);               /* 0C+(on&1) */
int kq7low(int pin);                 /* 10+2*pin */
int kq7high(int pin);                /* 11+2*pin */
int kq7toggle(int pin);              /* 20+2*pin */
int kq7pulseout(int pin, int arg);   /* arg(arg), 41+2*pin */
int kq7writeee(int addr, int value); /* arg(addr), 50+(value&1), 80+(value>>1) */
/* arg(arg), then 54 for channel -1 (duty bit 0 is not sent) or 60+2*channel+(duty&1) for channels
 * 0..7, then 80+(duty>>1). */
int kq7pwm(int channel, int duty, int arg);
int kq7argdecr(void);     /* 58 */
int kq7argincr(void);     /* 59 */
int kq7repeat(int times); /* arg(times-1), 5B; times is 1..65536 */
int kq7resetall(void);    /* 5C */
/* arg(arg), 0E, 80+2*pin+(freq&1), 80+(freq>>8), 80+((freq&FF)>>1) */
int kq7freq(int pin, int arg, int freq);
/* 0E, 90+code+(flag&1), code 0, 2, 4, 6 for scale 1, 2, 4, 8 (any other scale counts as 1) */
int kq7setcounter(int scale, int flag);

/* Queries: the reply, or -1 when it could not be read */

int kq7readword(void);              /* reads two bytes: high*256+low */
int kq7check(void);                 /* 01; byte */
int kq7input(int pin);              /* 21+2*pin; byte */
int kq7a2d(int channel);            /* 30+2*(channel&7); word */
int kq7count(int pin, int arg);     /* arg(arg), 40+2*pin; word */
int kq7readee(int addr);            /* arg(addr), 52; byte */
int kq7gettris(void);               /* 56; byte */
int kq7getpins(void);               /* 57; byte */
int kq7counter(void);               /* 5A; word */
int kq7pulsein(int pin, int level); /* 70+2*pin+(level&1); word */
int kq7rctime(int pin, int level);  /* 0E, A0+2*pin+(level&1); word */

#ifdef __cplusplus
}
#endif

#endif /* KQ7_H */
