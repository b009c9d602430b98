#! rnews 120
Path: hub!far!news
Newsgroups: comp.mail.uucp
Subject: spool sizes

How big do your spools get?
