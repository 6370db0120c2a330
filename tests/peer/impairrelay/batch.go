package main

// Batched datagram I/O (recvmmsg/sendmmsg on Linux through x/net): at a few
// tens of thousands of datagrams per second one system call per datagram is
// what limits a relay on a busy machine.

import (
	"net"

	"golang.org/x/net/ipv4"
	"golang.org/x/net/ipv6"
)

const batchSize = 64

type batchConn interface {
	ReadBatch(ms []ipv4.Message, flags int) (int, error)
	WriteBatch(ms []ipv4.Message, flags int) (int, error)
}

func newBatchConn(c *net.UDPConn) batchConn {
	if la, ok := c.LocalAddr().(*net.UDPAddr); ok && la.IP.To4() != nil {
		return ipv4.NewPacketConn(c)
	}
	return ipv6.NewPacketConn(c)
}

// batchWriter sends many datagrams in few calls; each goroutine owns one.
type batchWriter struct {
	msgs []ipv4.Message
}

func newBatchWriter() *batchWriter {
	w := &batchWriter{msgs: make([]ipv4.Message, batchSize)}
	for i := range w.msgs {
		w.msgs[i].Buffers = make([][]byte, 1)
	}
	return w
}

// write sends bufs to addr (nil on a connected socket) and returns how many
// went out; one that fails is skipped so the rest still go.
func (w *batchWriter) write(c batchConn, addr net.Addr, bufs [][]byte) int {
	ok := 0
	for len(bufs) > 0 {
		n := len(bufs)
		if n > len(w.msgs) {
			n = len(w.msgs)
		}
		for i := 0; i < n; i++ {
			w.msgs[i].Buffers[0] = bufs[i]
			w.msgs[i].Addr = addr
		}
		sent, err := c.WriteBatch(w.msgs[:n], 0)
		if sent < 0 {
			sent = 0
		}
		ok += sent
		bufs = bufs[sent:]
		if err != nil && len(bufs) > 0 {
			bufs = bufs[1:]
		}
	}
	for i := range w.msgs {
		w.msgs[i].Buffers[0] = nil
		w.msgs[i].Addr = nil
	}
	return ok
}

// batchReader receives up to batchSize datagrams per call.
type batchReader struct {
	msgs []ipv4.Message
}

func newBatchReader(bufSize int) *batchReader {
	r := &batchReader{msgs: make([]ipv4.Message, batchSize)}
	for i := range r.msgs {
		r.msgs[i].Buffers = [][]byte{make([]byte, bufSize)}
	}
	return r
}
