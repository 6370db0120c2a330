// Package hyproto holds the Hysteria 2 wire messages shared by the test
// server and the reference client: the TCP request and response written at
// the start of a proxied stream, the UDP message carried in one QUIC
// datagram, and the random padding both sides attach.
package hyproto

import (
	"bytes"
	"encoding/binary"
	"errors"
	"fmt"
	"io"
	"math/rand"
	"strconv"
	"sync"
	"time"

	"github.com/lucas-clemente/quic-go/quicvarint"
)

const (
	FrameTypeTCPRequest = 0x401
	StatusAuthOK        = 233

	MaxAddressLength = 2048
	MaxMessageLength = 2048
	MaxPaddingLength = 4096

	// UDPHeaderFixed is SessionID + PacketID + FragID + FragCount.
	UDPHeaderFixed = 8
)

const paddingAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"

var (
	rngMu sync.Mutex
	rng   = rand.New(rand.NewSource(time.Now().UnixNano()))
)

// Padding returns a random text whose length lies in [min, max-1].
func Padding(min, max int) []byte {
	rngMu.Lock()
	defer rngMu.Unlock()
	n := min
	if max > min {
		n += rng.Intn(max - min)
	}
	b := make([]byte, n)
	for i := range b {
		b[i] = paddingAlphabet[rng.Intn(len(paddingAlphabet))]
	}
	return b
}

func AuthPadding() string { return string(Padding(256, 2048)) }

// TCPRequestPadding and TCPResponsePadding are the lengths each side uses.
func TCPRequestPadding() []byte  { return Padding(64, 512) }
func TCPResponsePadding() []byte { return Padding(0, 256) }

// ReadTCPRequestBody reads what follows the 0x401 type varint: the target
// address and the padding. The type itself has already been consumed by the
// HTTP/3 layer when the stream is hijacked.
func ReadTCPRequestBody(r io.Reader) (string, error) {
	br := quicvarint.NewReader(r)
	alen, err := quicvarint.Read(br)
	if err != nil {
		return "", err
	}
	if alen == 0 || alen > MaxAddressLength {
		return "", fmt.Errorf("invalid address length %d", alen)
	}
	addr := make([]byte, alen)
	if _, err := io.ReadFull(br, addr); err != nil {
		return "", err
	}
	plen, err := quicvarint.Read(br)
	if err != nil {
		return "", err
	}
	if plen > MaxPaddingLength {
		return "", fmt.Errorf("invalid padding length %d", plen)
	}
	if plen > 0 {
		if _, err := io.CopyN(io.Discard, br, int64(plen)); err != nil {
			return "", err
		}
	}
	return string(addr), nil
}

// TCPRequest builds the whole request for addr (type, address, padding).
func TCPRequest(addr string) []byte {
	pad := TCPRequestPadding()
	var b bytes.Buffer
	quicvarint.Write(&b, FrameTypeTCPRequest)
	quicvarint.Write(&b, uint64(len(addr)))
	b.WriteString(addr)
	quicvarint.Write(&b, uint64(len(pad)))
	b.Write(pad)
	return b.Bytes()
}

// TCPResponse builds a response; status 0 is success.
func TCPResponse(status byte, msg string, pad []byte) []byte {
	var b bytes.Buffer
	b.WriteByte(status)
	quicvarint.Write(&b, uint64(len(msg)))
	b.WriteString(msg)
	quicvarint.Write(&b, uint64(len(pad)))
	b.Write(pad)
	return b.Bytes()
}

// ReadTCPResponse reads the server's verdict on a stream.
func ReadTCPResponse(r io.Reader) (ok bool, msg string, err error) {
	br := quicvarint.NewReader(r)
	status, err := br.ReadByte()
	if err != nil {
		return false, "", err
	}
	mlen, err := quicvarint.Read(br)
	if err != nil {
		return false, "", err
	}
	if mlen > MaxMessageLength {
		return false, "", errors.New("invalid message length")
	}
	m := make([]byte, mlen)
	if _, err := io.ReadFull(br, m); err != nil {
		return false, "", err
	}
	plen, err := quicvarint.Read(br)
	if err != nil {
		return false, "", err
	}
	if plen > MaxPaddingLength {
		return false, "", errors.New("invalid padding length")
	}
	if _, err := io.CopyN(io.Discard, br, int64(plen)); err != nil {
		return false, "", err
	}
	return status == 0, string(m), nil
}

// UDPMessage is one datagram of the UDP relay.
type UDPMessage struct {
	SessionID uint32
	PacketID  uint16
	FragID    uint8
	FragCount uint8
	Addr      string
	Data      []byte
}

func (m *UDPMessage) HeaderSize() int {
	return UDPHeaderFixed + int(quicvarint.Len(uint64(len(m.Addr)))) + len(m.Addr)
}

func (m *UDPMessage) Size() int { return m.HeaderSize() + len(m.Data) }

func (m *UDPMessage) Serialize() []byte {
	b := make([]byte, 0, m.Size())
	w := bytes.NewBuffer(b)
	var fixed [8]byte
	binary.BigEndian.PutUint32(fixed[0:4], m.SessionID)
	binary.BigEndian.PutUint16(fixed[4:6], m.PacketID)
	fixed[6] = m.FragID
	fixed[7] = m.FragCount
	w.Write(fixed[:])
	quicvarint.Write(w, uint64(len(m.Addr)))
	w.WriteString(m.Addr)
	w.Write(m.Data)
	return w.Bytes()
}

var errShort = errors.New("message too short")

// ParseUDPMessage parses one datagram; Data aliases b.
func ParseUDPMessage(b []byte) (*UDPMessage, error) {
	if len(b) < UDPHeaderFixed {
		return nil, errShort
	}
	m := &UDPMessage{
		SessionID: binary.BigEndian.Uint32(b[0:4]),
		PacketID:  binary.BigEndian.Uint16(b[4:6]),
		FragID:    b[6],
		FragCount: b[7],
	}
	r := bytes.NewReader(b[UDPHeaderFixed:])
	alen, err := quicvarint.Read(r)
	if err != nil {
		return nil, err
	}
	if alen == 0 || alen > MaxAddressLength {
		return nil, errors.New("invalid address length")
	}
	rest := b[len(b)-r.Len():]
	if uint64(len(rest)) <= alen {
		return nil, errors.New("invalid message length")
	}
	m.Addr = string(rest[:alen])
	m.Data = rest[alen:]
	return m, nil
}

// Fragment splits m into messages whose encoded size is at most maxSize.
// A message that already fits comes back alone with FragCount 1.
func Fragment(m *UDPMessage, maxSize int) []*UDPMessage {
	if m.Size() <= maxSize {
		c := *m
		c.FragID, c.FragCount = 0, 1
		return []*UDPMessage{&c}
	}
	per := maxSize - m.HeaderSize()
	if per <= 0 {
		return nil
	}
	n := (len(m.Data) + per - 1) / per
	if n > 255 {
		return nil
	}
	out := make([]*UDPMessage, 0, n)
	for i := 0; i < n; i++ {
		end := (i + 1) * per
		if end > len(m.Data) {
			end = len(m.Data)
		}
		c := *m
		c.FragID, c.FragCount = uint8(i), uint8(n)
		c.Data = m.Data[i*per : end]
		out = append(out, &c)
	}
	return out
}

// Defragger reassembles the fragments of one packet at a time; a fragment of
// a newer packet discards an unfinished older one, as loss is normal here.
type Defragger struct {
	pktID uint16
	frags []*UDPMessage
	count int
	size  int
}

// Feed returns the whole message once its last fragment has arrived.
func (d *Defragger) Feed(m *UDPMessage) *UDPMessage {
	if m.FragCount <= 1 {
		return m
	}
	if m.FragID >= m.FragCount {
		return nil
	}
	if d.frags == nil || m.PacketID != d.pktID || len(d.frags) != int(m.FragCount) {
		d.pktID = m.PacketID
		d.frags = make([]*UDPMessage, m.FragCount)
		d.count, d.size = 0, 0
	}
	if d.frags[m.FragID] != nil {
		return nil
	}
	c := *m
	c.Data = append([]byte(nil), m.Data...)
	d.frags[m.FragID] = &c
	d.count++
	d.size += len(m.Data)
	if d.count < len(d.frags) {
		return nil
	}
	data := make([]byte, 0, d.size)
	for _, f := range d.frags {
		data = append(data, f.Data...)
	}
	full := *d.frags[0]
	full.FragID, full.FragCount = 0, 1
	full.Data = data
	d.frags = nil
	return &full
}

// FormatUint is a small helper so callers need not import strconv for headers.
func FormatUint(v uint64) string { return strconv.FormatUint(v, 10) }

// PatternReader yields the byte sequence (offset mod 251); 251 is prime so
// block boundaries never line up with it, and a reader can verify every byte
// with CheckPattern. Remain -1 means endless.
type PatternReader struct {
	Off    int64
	Remain int64
}

func (p *PatternReader) Read(b []byte) (int, error) {
	if p.Remain == 0 {
		return 0, io.EOF
	}
	if p.Remain > 0 && int64(len(b)) > p.Remain {
		b = b[:p.Remain]
	}
	FillPattern(p.Off, b)
	p.Off += int64(len(b))
	if p.Remain > 0 {
		p.Remain -= int64(len(b))
	}
	return len(b), nil
}

// patternBlock holds the pattern from offset 0 over whole periods, so that
// any stretch of up to patternSpan bytes starting at phase p is
// patternBlock[p : p+n]: filling and checking go by copy and compare rather
// than byte by byte (the servers and clients move gigabytes of it).
const patternSpan = 64 << 10

var patternBlock = func() []byte {
	b := make([]byte, patternSpan+251)
	for i := range b {
		b[i] = byte(i % 251)
	}
	return b
}()

func FillPattern(off int64, b []byte) {
	p := int(off % 251)
	for len(b) > 0 {
		n := copy(b, patternBlock[p:p+minInt(len(b), patternSpan)])
		b = b[n:]
		p = (p + n) % 251
	}
}

// CheckPattern returns the index of the first byte that breaks the pattern
// at stream offset off, or -1.
func CheckPattern(off int64, b []byte) int {
	p := int(off % 251)
	for done := 0; done < len(b); {
		n := minInt(len(b)-done, patternSpan)
		if !bytes.Equal(b[done:done+n], patternBlock[p:p+n]) {
			for i := 0; i < n; i++ {
				if b[done+i] != patternBlock[p+i] {
					return done + i
				}
			}
		}
		done += n
		p = (p + n) % 251
	}
	return -1
}

func minInt(a, b int) int {
	if a < b {
		return a
	}
	return b
}
