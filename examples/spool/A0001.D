From mary Mon Oct 26 12:04:31 1998 remote from hub
Received: by hub.uucp; Mon, 26 Oct 98 12:04:31 EST
From: mary@hub.uucp (Mary Lee)
To: jsmith
Subject: Lunch on Friday
Date: Mon, 26 Oct 98 12:04:31 EST
Message-Id: <A0001@hub.uucp>

Are we still on for Friday?  The usual place at noon.

Mary
